// Apart from the rest of the folder so that only programs that really download link the HTTP
// client.
#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "platform/platform.h"

namespace kivo::definitions {

Fetch http_fetch(const Endpoints& endpoints) {
  return [endpoints](const std::string& url) -> std::expected<std::string, std::string> {
    auto response = platform::http_get(internal::http_request(endpoints, url));
    if (!response) return std::unexpected(std::move(response.error().message));
    return std::move(response->body);
  };
}

}  // namespace kivo::definitions
