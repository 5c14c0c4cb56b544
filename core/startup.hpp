#ifndef HALVEX_CORE_STARTUP_HPP
#define HALVEX_CORE_STARTUP_HPP

#include <string>

void init_halvex(const std::string &frontend);
void cleanup_at_exit();

// Returns true when the index publishes a version other than ours.
bool check_for_updates(bool quiet, int timeout, const std::string &frontend);
size_t append_to_string_callback(void *contents, size_t size, size_t nmemb, void *target);

#endif
