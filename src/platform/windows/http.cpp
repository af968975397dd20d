// HTTP GET on Windows: WinHTTP in synchronous mode, every step on the calling thread.
//
// Start-up calls this under the loader lock, where waiting for any other thread hangs the host
// (a new thread cannot even start). WinHTTP keeps to the caller's thread only when the session
// is synchronous (no WINHTTP_FLAG_ASYNC), when no proxy is used (discovery runs on workers) and
// when the resolve time-out is 0: with any other value it resolves names on a worker thread and
// waits for it, so that it can give up. Connect, send and receive run on this thread, bounded
// by their own time-outs; the total is enforced by shrinking those as the budget runs down.
// WinHTTP follows redirects inside one call, each hop's waits bounded by what was left when the
// call began, so slow redirect chains can overrun the total by a few waits.
#include "platform/windows/wide.h"
// After <windows.h>, which wide.h includes.
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace kivo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kMaxRedirects = 5;

// Wine's winhttp.dll (games often run under it) carries no texts for its codes: the ones a
// download meets, in our words.
constexpr std::pair<DWORD, const char*> kFallbackTexts[] = {
    {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
    {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL's scheme is neither http nor https"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server's name could not be resolved"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "No connection to the server could be made"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "The connection to the server was reset or closed"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "Too many redirects, or one from HTTPS to HTTP"},
    {ERROR_WINHTTP_SECURE_FAILURE, "The server's certificate was not accepted"},
};

// The text for a WinHTTP error (its 12xxx codes are described by winhttp.dll, not the system)
// or a system one, as "The operation timed out (os error 12002)".
Error winhttp_error(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer != nullptr ? buffer : L"", length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  std::string message = to_utf8(text);
  if (buffer != nullptr) ::LocalFree(buffer);
  if (message.empty()) {
    const auto* known = std::ranges::find(kFallbackTexts, code, &std::pair<DWORD, const char*>::first);
    message = known != std::end(kFallbackTexts) ? known->second : "Unknown error";
  }
  return Error{fmt::format("{} (os error {})", message, code)};
}

struct HandleCloser {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

std::expected<HttpResponse, Error> http_get(const HttpRequest& request) {
  const auto deadline = Clock::now() + request.total_timeout;
  // Milliseconds left of the total, as WinHTTP's time-outs take them; 0 once it has passed.
  auto remaining = [&] {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
  };
  auto timed_out = [] { return std::unexpected(winhttp_error(ERROR_WINHTTP_TIMEOUT)); };
  // The last error, except that any failure once the budget is spent reads as the time-out
  // (which a read reports under several codes).
  auto failed = [&] {
    DWORD code = ::GetLastError();
    return std::unexpected(winhttp_error(remaining() == 0 ? ERROR_WINHTTP_TIMEOUT : code));
  };

  std::wstring url = to_utf16(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Non-zero lengths ask for pointers into `url`.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return failed();
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(Error{fmt::format("unsupported URL scheme: {}", request.url)});
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The path and the query follow each other in the URL; a fragment is not sent.
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength + parts.dwExtraInfoLength);
  target.erase(std::min(target.find(L'#'), target.size()));
  if (target.empty()) target = L"/";

  Handle session(::WinHttpOpen(L"KIVO-Vesk/" KIVO_VERSION, WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed();

  Handle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed();
  Handle exchange(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!exchange) return failed();
  // On the request: not every implementation takes it from the session. Best effort, as older
  // systems keep their own limit.
  DWORD max_redirects = kMaxRedirects;
  ::WinHttpSetOption(exchange.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects,
                     sizeof max_redirects);

  // Every wait gets only what is left of the total. Receiving has two time-outs: one for each
  // read and one for the whole response head, which some implementations leave unlimited and
  // already wait for inside WinHttpSendRequest.
  auto shrink_receive_timeouts = [&](int left) {
    ::WinHttpSetOption(exchange.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    ::WinHttpSetOption(exchange.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
  };
  int left = remaining();
  if (left == 0) return timed_out();
  int connect = static_cast<int>(std::min<long long>(request.connect_timeout.count(), left));
  // Resolve time-out 0: names are resolved on this thread (see the top of the file).
  if (!::WinHttpSetTimeouts(exchange.get(), 0, std::max(connect, 1), left, left))
    return failed();
  shrink_receive_timeouts(left);

  std::wstring headers;
  for (const auto& [name, value] : request.headers) headers += to_utf16(name + ": " + value + "\r\n");
  if (!::WinHttpSendRequest(exchange.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return failed();
  if ((left = remaining()) == 0) return timed_out();
  shrink_receive_timeouts(left);
  if (!::WinHttpReceiveResponse(exchange.get(), nullptr)) return failed();
  if (remaining() == 0) return timed_out();

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed();
  response.status = static_cast<int>(status);
  if (status < 200 || status >= 300) return std::unexpected(Error{fmt::format("HTTP status {}", status)});

  for (;;) {
    if ((left = remaining()) == 0) return timed_out();
    shrink_receive_timeouts(left);
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(exchange.get(), &available)) return failed();
    if (available == 0) break;  // the end of the body
    std::size_t had = response.body.size();
    response.body.resize(had + available);
    DWORD read = 0;
    if (!::WinHttpReadData(exchange.get(), response.body.data() + had, available, &read))
      return failed();
    response.body.resize(had + read);
    if (read == 0) break;
  }
  return response;
}

}  // namespace kivo::platform
