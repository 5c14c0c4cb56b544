#ifndef HALVEX_CORE_FAILURE_REASON_HPP
#define HALVEX_CORE_FAILURE_REASON_HPP

// Why a track stopped, for the line that reports the interruption. The step
// driver turns whatever stops an element into a code (HVX::EXCEPTION 1); it
// keeps the text of what it caught here, on the thread that tracks, so that
// the loop that reports the stop can still say why.

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/hvx.hpp"

namespace HVX {

// The text a code carries: set where a failure becomes a code, taken by the
// first reader.
inline thread_local std::string coded_failure_reason;

// The reason of the exception being handled: the text of a refusal, of a
// runtime failure or of a thrown message, or what its code carries; "" for
// a stop requested by the host and for errors of the host's own code, which
// report themselves. Call it only inside a catch block.
inline std::string reason_of_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return "the track needs more memory than the machine can give";
    } catch (const std::length_error &) { // a container asked for more than it can index
        return "the track needs more memory than the machine can give";
    } catch (const std::logic_error &e) {
        return e.what();
    } catch (const std::runtime_error &e) {
        return e.what();
    } catch (const char *s) {
        return s ? s : "";
    } catch (const std::string &s) {
        return s;
    } catch (EXCEPTION) {
        return std::exchange(coded_failure_reason, std::string());
    } catch (...) {
        return "";
    }
}

} // namespace HVX

#endif
