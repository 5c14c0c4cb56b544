/*
 * Asks a package index over HTTP for the published version of one package and tells whether it
 * differs from the version built in. check_for_updates forms the URL from index_base_url, lets
 * libcurl feed the reply through append_to_string_callback into one string, and parses that string
 * as JSON only after the transfer has succeeded. The version text must pass plain_version before
 * it is compared or printed. A failed handle, transfer or parse returns false, the same answer as
 * being up to date.
 */
#include "core/startup.hpp"

#include <cstdlib>
#include <curl/curl.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace {

// 1 << 20 is 1,048,576 bytes; a reply of exactly that size still passes.
const std::size_t max_body_size = 1 << 20;

// The index's address is a setting: the environment first, then the build.
std::string index_base_url() {
    // A variable that is set but empty wins over the build's address too; check_for_updates then
    // makes no request.
    if (const char *env = std::getenv("HALVEX_INDEX_URL"))
        return env;
    return HALVEX_INDEX_URL;
}

// The text ends up on the user's terminal, so blanks, control bytes and non-ASCII characters are
// refused: "2.6.0-rc1" passes, "2.6 beta" does not.
bool plain_version(const std::string &v) {
    if (v.empty() || v.size() > 64)
        return false;
    for (char c : v) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == '+' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

size_t append_to_string_callback(void *contents, size_t size, size_t nmemb, void *target) {
    auto *body = static_cast<std::string *>(target);
    const size_t n = size * nmemb;
    // A short count makes libcurl abort the transfer: nobody needs more than this.
    if (body->size() + n > max_body_size)
        return 0;
    body->append(static_cast<const char *>(contents), n);
    return n;
}

bool check_for_updates(bool quiet, int timeout, const std::string &frontend) {
    const std::string package = "Halvex";
    const std::string own_version = "2.5.2";
    const std::string base = index_base_url();
    const std::string url = base + "/pypi/" + package + "/json";

    CURL *curl = curl_easy_init();
    if (!curl) {
        if (!quiet)
            std::cerr << "[Halvex] Could not initialize libcurl.\n";
        return false;
    }
    std::string body;
    // Stays the result when the base is empty, so that case reports like a failed transfer.
    CURLcode res = CURLE_URL_MALFORMAT;
    if (!base.empty()) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string_callback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(unsigned(timeout)));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Halvex Updater/1.0");
        // Keeps libcurl from using signals for its timeouts, which would disturb a host process
        // with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        res = curl_easy_perform(curl);
    }
    // Freed before the result is looked at, so no return below can leak the handle; body is a
    // separate string and stays valid.
    curl_easy_cleanup(curl);

    if (res != CURLE_OK) {
        if (!quiet)
            std::cerr << "[Halvex] Could not check for updates.\n";
        return false;
    }

    try {
        auto json = nlohmann::json::parse(body);
        // Non-const lookup: a missing member reads as null, so the report is the
        // library's type error ("type must be string, but is null").
        const std::string published = json["info"]["version"].get<std::string>();
        if (!plain_version(published))
            throw std::runtime_error("the published version is not a plain version string");
        if (published == own_version)
            return false;
        if (!quiet) {
            std::cout << "[Info] New Halvex version available: " << published << " (you have "
                      << own_version << ").\n";
            if (frontend != "octave")
                std::cout << "To update, run:\n    pip install --upgrade " << package << "\n\n";
            else
                std::cout << "To update, please refer to:\n    " << base << "/project/" << package
                          << "/\n\n";
            std::cout.flush();
        }
        return true;
    } catch (const std::exception &e) {
        if (!quiet)
            std::cerr << "INFO: Error parsing update information: " << e.what() << "\n";
        return false;
    }
}
