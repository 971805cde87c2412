/*
 * Performs one HTTPS GET with libcurl, collecting the body through a write callback that caps its
 * size. The proxy variables are read with env::get, so an active snapshot answers them, and
 * env_names lists them for taking one. A transfer with no status code gives NoResponse; one with a
 * status but a failed transfer still returns the Response, marked by body_failure and
 * body_message.
 */
#include "platform/http.hpp"

#include <cstring>
#include <limits>
#include <memory>

#include <curl/curl.h>

#include "platform/env.hpp"

namespace vesk::http {

namespace {

void global_init() {
    // A function-local static is initialised once even when several threads call in at the same
    // time.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

std::optional<std::string> first_set(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        // An empty variable counts as unset, and the next name is tried.
        if (auto v = env::get(n); v && !v->empty()) return v;
    }
    return std::nullopt;
}

struct Sink {
    std::string* body;
    std::size_t max;
    bool too_large = false;
    bool out_of_memory = false;
};

extern "C" std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    // Compared with the room left rather than the sum, which cannot overflow; with max 10, body 8
    // and len 3, 3 > 2 refuses the chunk.
    if (len > sink->max - sink->body->size()) {
        sink->too_large = true;
        return 0;  // makes libcurl end the transfer with a write error
    }
    try {
        sink->body->append(data, len);
    } catch (...) {
        // No exception may leave this C callback; returning 0 ends the transfer instead.
        sink->out_of_memory = true;
        return 0;
    }
    return len;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

const std::vector<const char*>& env_names() {
    static const std::vector<const char*> names{"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    return names;
}

Result<Response, NoResponse> get(const std::string& url, const Options& options) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Err(NoResponse{"cannot start an HTTP request"});
    CURL* c = easy.get();

    Response response;
    Sink sink{&response.body, options.max_body};
    // Zeroed so that an empty first byte means libcurl left no detailed message.
    char errbuf[CURL_ERROR_SIZE] = {0};

    // The proxy settings are read here rather than by libcurl, which would
    // call getenv behind the environment lock of env.hpp. Setting both options
    // (possibly empty) keeps libcurl from reading the variables itself.
    const std::string proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}).value_or("");
    const std::string no_proxy = first_set({"no_proxy", "NO_PROXY"}).value_or("");

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
        // Clearing CAPATH leaves the given file as the only trusted authorities.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    // Refuses at once a body whose announced length is too large; the write
    // callback catches the others.
    if (options.max_body < static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

    // A zero status means no response header ever arrived.
    if (status == 0) return Err(NoResponse{std::move(message)});
    response.status = status;
    if (rc != CURLE_OK) {
        // Either the callback refused a chunk or libcurl refused the announced length.
        const bool too_large = sink.too_large || rc == CURLE_FILESIZE_EXCEEDED;
        response.body_failure = too_large ? BodyFailure::TooLarge : BodyFailure::Failed;
        response.body_message = too_large ? std::string("response body too large") : std::move(message);
    }
    return response;
}

}  // namespace vesk::http
