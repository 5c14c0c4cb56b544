/*
 * Provides readable type names, the shared list of registered types and the search for a base
 * class. upcast_through_bases and upcast_address call each other, so bases are searched depth
 * first and the first path found wins.
 */
#include "python/runtime/type_table.hpp"


#include <cstdlib>
#include <cxxabi.h>

namespace hvxpy {

std::string demangle(const char *mangled) {
    int status = 0;
    char *s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = status == 0 && s ? s : mangled;
    // __cxa_demangle allocates with malloc; on failure s is null, which free accepts.
    std::free(s);
    return out;
}

std::vector<TypeInfo *> &registered_types() {
    static std::vector<TypeInfo *> types;
    return types;
}

bool upcast_through_bases(TypeInfo *from, void *address, TypeInfo *to, void **out) {
    for (const BaseLink &b : from->bases) {
        // A null address skips the cast but the search goes on, so the relation between two types
        // can be tested without an object.
        void *a = address ? b.cast(address) : nullptr;
        if (upcast_address(b.base, a, to, out))
            return true;
    }
    return false;
}

} // namespace hvxpy
