#pragma once
// One blocking HTTPS GET over libcurl. HTTPS only (redirects included), with
// certificate and host-name verification always on; redirects are followed
// and the proxy variables of the environment are honoured (read through
// env.hpp, so a snapshot taken for a thread answers them).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vesk::http {

struct Options {
    long timeout_ms = 30000;                       // the whole request, body included
    std::size_t max_body = std::size_t{64} << 20;  // larger bodies are refused
    // PEM file of the certificate authorities to trust instead of the
    // system's; verification itself stays on.
    std::optional<std::string> ca_file;
};

// The request could not be sent or got no response (refused connection,
// failed TLS verification, time limit before any response, a URL or redirect
// that is not HTTPS).
struct NoResponse {
    std::string message;
};

enum class BodyFailure {
    Failed,    // broken off, time limit, or unreadable
    TooLarge,  // above Options::max_body
};

struct Response {
    long status = 0;  // of the last response when redirects were followed
    std::string body;
    // Set when a response arrived but its body could not be read whole;
    // `body` then holds what arrived and must not be used.
    std::optional<BodyFailure> body_failure;
    std::string body_message;
};

Result<Response, NoResponse> get(const std::string& url, const Options& options);

// The environment variables get() reads (for a snapshot).
const std::vector<const char*>& env_names();

}  // namespace vesk::http
