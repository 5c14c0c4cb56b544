#include "elements/aperture.hpp"

#include <cstring>

#include "core/hvx.hpp"

void Aperture::set_aperture(double rx_, double ry_, const char *shape_) {
    rx = 1000.0 * rx_;
    ry = ry_ == -1.0 ? rx : 1000.0 * ry_;
    set_aperture_shape(shape_);
}

void Aperture::set_aperture_shape(const char *name) {
    const char *s = name ? name : "";
    if (std::strcmp(s, "circular") == 0)
        shape = CIRCULAR;
    else if (std::strcmp(s, "rectangular") == 0)
        shape = RECTANGULAR;
    else if (std::strcmp(s, "none") == 0)
        shape = NONE;
    else
        HVX::error() << "unknown aperture shape '" << s
                     << "'. Valid options are: 'none', 'rectangular', and 'circular'.\n";
}
