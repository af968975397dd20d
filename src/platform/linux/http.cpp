// The Linux stand-in for HTTP GET: libcurl's easy interface, every step on the calling thread.
//
// The runtime calls this from a shared library's constructor, while the dynamic loader holds
// its lock. libcurl's threaded resolver would run getaddrinfo on a helper thread, which may
// need to load NSS modules and so waits for that lock until the time-out. Names are therefore
// resolved here, on the caller's thread (which may take the lock again), and handed to libcurl
// as CURLOPT_RESOLVE entries. For the same reason redirects are followed here, one hop at a
// time, and proxies (whose names libcurl would resolve) are not used.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace kivo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;

// A libcurl string list, freed on destruction.
class StringList {
 public:
  StringList() = default;
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  ~StringList() { curl_slist_free_all(head_); }

  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(head_, line.c_str());
    if (grown == nullptr) return false;
    head_ = grown;
    return true;
  }
  curl_slist* get() const { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// Where a URL points: its scheme, its host as libcurl will look it up (IDN in punycode, IPv6
// literals in brackets) and its port, the scheme's default when the URL names none.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

std::expected<Target, Error> parse_target(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::unexpected(Error{"out of memory"});
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (code == CURLUE_OK) code = curl_url_get(parsed.get(), which, &text, flags);
    std::string value = text != nullptr ? text : "";
    curl_free(text);
    return value;
  };
  Target target{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, CURLU_PUNYCODE),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (code != CURLUE_OK)
    return std::unexpected(Error{fmt::format("{}: {}", curl_url_strerror(code), url)});
  if (target.scheme != "http" && target.scheme != "https")
    return std::unexpected(Error{fmt::format("unsupported URL scheme \"{}\": {}", target.scheme, url)});
  return target;
}

bool is_address_literal(const std::string& host) {
  if (host.starts_with('[')) return true;  // IPv6, checked by the URL parser
  in_addr ignored;
  return ::inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

// The CURLOPT_RESOLVE entry "host:port:addr,addr" with every address of the host; none for an
// address literal, which libcurl converts without resolving.
std::expected<std::optional<std::string>, Error> resolve_entry(const Target& target) {
  if (is_address_literal(target.host)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int code = ::getaddrinfo(target.host.c_str(), nullptr, &hints, &found); code != 0)
    return std::unexpected(
        Error{fmt::format("Could not resolve host: {} ({})", target.host, ::gai_strerror(code))});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);

  std::vector<std::string> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (at->ai_family == AF_INET) {
      const auto* ip = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      address = ::inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text);
    } else if (at->ai_family == AF_INET6) {
      const auto* ip = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      address = fmt::format("[{}]", ::inet_ntop(AF_INET6, &ip->sin6_addr, text, sizeof text));
    } else {
      continue;
    }
    if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(std::move(address));
  }
  if (addresses.empty())
    return std::unexpected(Error{fmt::format("Could not resolve host: {}", target.host)});
  return fmt::format("{}:{}:{}", target.host, target.port, fmt::join(addresses, ","));
}

}  // namespace

std::expected<HttpResponse, Error> http_get(const HttpRequest& request) {
  static std::once_flag initialised;
  static CURLcode init_result = CURLE_OK;
  std::call_once(initialised, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return std::unexpected(Error{curl_easy_strerror(init_result)});

  const auto deadline = Clock::now() + request.total_timeout;
  // Declared before the handle, which points at both until it is cleaned up.
  char error_text[CURL_ERROR_SIZE] = {};
  StringList headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(Error{"out of memory"});
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(Error{"curl_easy_init failed"});

  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // none, not even one from the environment
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "KIVO-Vesk/" KIVO_VERSION);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  // In place of the default bundle; the system's certificates stay trusted through the default
  // certificate directory, which Debian's libcurl also searches.
  if (request.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file->c_str());

  std::string url = request.url;
  std::string scheme;
  for (int redirects = 0;; ++redirects) {
    auto target = parse_target(url);
    if (!target) return std::unexpected(target.error());
    // As WinHTTP does: a redirect must not drop the certificate check.
    if (scheme == "https" && target->scheme == "http")
      return std::unexpected(Error{fmt::format("redirect from HTTPS to HTTP refused: {}", url)});
    scheme = target->scheme;

    auto entry = resolve_entry(*target);
    if (!entry) return std::unexpected(entry.error());
    StringList resolve;
    if (*entry && !resolve.add(**entry)) return std::unexpected(Error{"out of memory"});

    // libcurl reads 0 as "no limit", so an exhausted budget ends here.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return std::unexpected(Error{fmt::format("Operation timed out after {} milliseconds",
                                               request.total_timeout.count())});
    auto connect = std::clamp(request.connect_timeout, std::chrono::milliseconds{1}, remaining);

    HttpResponse response;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
    error_text[0] = '\0';
    if (CURLcode code = curl_easy_perform(handle); code != CURLE_OK)
      return std::unexpected(Error{error_text[0] != '\0' ? error_text : curl_easy_strerror(code)});

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (status >= 200 && status < 300) return response;

    // Set for a 3xx answer with a Location, already resolved against the current URL.
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return std::unexpected(Error{fmt::format("HTTP status {}", status)});
    if (redirects == kMaxRedirects) return std::unexpected(Error{"too many redirects"});
    url = location;
  }
}

}  // namespace kivo::platform
