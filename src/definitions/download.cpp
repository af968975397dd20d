// The definitions file comes through the code host's contents API rather than its raw-file
// host: the listing names the file's blob, whose content arrives as Base64.
#include <algorithm>
#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "utils/log.h"

namespace kivo::definitions {

namespace {

using json = nlohmann::json;

// Gets a host's command definitions onto disk in a recent enough version, downloading them when
// they are missing, forced or too old. The public ensure_definitions hands over to the internal
// one with process_site(), which supplies the file's path. That one checks the version of the file
// on disk and calls itself again with force set if an existing file is outdated. A download takes
// two fetches, the folder listing and then the blob its entry names, and a failure travels back as
// text in std::expected. failure_kind picks the advice by searching that text, so the wording of
// the errors matters.
constexpr std::string_view kUserAgent = "KIVO-Vesk/" KIVO_VERSION;
constexpr std::string_view kLibraryRepository = "/repos/quorvane/library/contents/";
constexpr std::string_view kLibraryRawPath = "/quorvane/library/master/";

}  // namespace

// Writes nothing itself: the caller gets either the complete, checked text or a reason. Each
// reason but the custom host's begins with the URL concerned, which download_failure_line later
// shows to the user.
std::expected<std::string, std::string> download_definitions(utils::HostId host,
                                                             const Endpoints& endpoints,
                                                             const Fetch& fetch) {
  const auto folder = library_folder(host);
  if (!folder)
    return std::unexpected(std::string("a custom host has no folder in the command library"));
  // The folder is part of the name because it is compared with an entry's "path", which counts
  // from the repository root.
  const std::string target = *folder + "/" + file_names(host).definitions;
  log::info("Downloading command definitions...");

  // kLibraryRepository begins and ends with a slash, so api_base needs none at its end and the
  // folder can follow directly.
  const std::string listing_url = endpoints.api_base + std::string(kLibraryRepository) + *folder;
  const auto listing_body = fetch(listing_url);
  if (!listing_body)
    return std::unexpected(fmt::format("{}: {}", listing_url, listing_body.error()));
  // With exceptions off, malformed text gives a discarded value, which is not an array, so the
  // check below catches both a parse failure and a well-formed answer of another shape, such as an
  // error object.
  const json listing = json::parse(*listing_body, nullptr, /*allow_exceptions=*/false);
  if (!listing.is_array()) return std::unexpected(fmt::format("{}: not a JSON array", listing_url));

  const auto entry = std::ranges::find_if(listing, [&](const json& item) {
    if (!item.is_object()) return false;
    const auto path = item.find("path");
    // get_ref throws when the value is not a string, so the type is tested first and an unexpected
    // entry is skipped.
    return path != item.end() && path->is_string() && path->get_ref<const std::string&>() == target;
  });
  if (entry == listing.end())
    return std::unexpected(fmt::format("{}: no entry for {}", listing_url, target));
  const auto git_url = entry->find("git_url");
  if (git_url == entry->end() || !git_url->is_string())
    return std::unexpected(
        fmt::format("{}: the entry for {} has no \"git_url\"", listing_url, target));

  // Refers to the string inside listing, which must therefore stay alive until the last use of
  // blob_url below.
  const auto& blob_url = git_url->get_ref<const std::string&>();
  const auto blob_body = fetch(blob_url);
  if (!blob_body) return std::unexpected(fmt::format("{}: {}", blob_url, blob_body.error()));
  const json blob = json::parse(*blob_body, nullptr, /*allow_exceptions=*/false);
  // For a non-object, blob.end() only fills the variable: the next condition tests is_object first
  // and returns before content is looked at.
  const auto content = blob.is_object() ? blob.find("content") : blob.end();
  if (!blob.is_object() || content == blob.end() || !content->is_string())
    return std::unexpected(fmt::format("{}: no \"content\" text", blob_url));

  // The API wraps the Base64 text at 60 columns.
  std::string base64 = content->get<std::string>();
  // Only newlines are taken out; any other character stays in for decode_base64 to judge.
  std::erase(base64, '\n');
  auto text = utils::decode_base64(base64);
  if (!text) return std::unexpected(fmt::format("{}: the content is not valid Base64", blob_url));
  // Tested before the text is returned, so ensure_definitions does not replace a file with bytes
  // that are not text.
  if (!utils::is_valid_utf8(*text))
    return std::unexpected(fmt::format("{}: the content is not UTF-8 text", blob_url));
  return *std::move(text);
}

// Nothing here fetches this address; ensure_definitions logs it after a failed download. A missing
// folder becomes an empty string instead of an error, but ensure_definitions turns a custom host
// away before it gets here.
std::string raw_file_url(utils::HostId host, const Endpoints& endpoints) {
  return endpoints.raw_base + std::string(kLibraryRawPath) +
         library_folder(host).value_or(std::string()) + "/" + file_names(host).definitions;
}

bool ensure_definitions(utils::HostId host, bool force, const Endpoints& endpoints,
                        const Fetch& fetch) {
  return internal::ensure_definitions(host, force, endpoints, fetch, internal::process_site());
}

namespace internal {

platform::HttpRequest http_request(const Endpoints& endpoints, const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  const std::string_view base = endpoints.api_base;
  // The Accept header is meant for the API alone, so the base must end at a path boundary: with
  // the base "x/api", "x/api/repos" matches and "x/apiary" does not. The size test comes first, so
  // url[base.size()] is read only when the URL is longer than the base.
  const bool api = url.starts_with(base) &&
                   (url.size() == base.size() || base.ends_with('/') || url[base.size()] == '/');
  if (api) request.headers.emplace_back("Accept", "application/vnd.github+json");
  request.connect_timeout = std::chrono::seconds(5);
  request.total_timeout = std::chrono::seconds(30);
  request.ca_file = endpoints.ca_file;
  return request;
}

namespace {

// A case-sensitive substring search. The error numbers are passed in with their "(os error N)"
// wrapping so that the same digits elsewhere in the text do not match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

// What kind of failure the reason tells of, and what to do about it. The texts come from
// libcurl on Linux and from WinHTTP on Windows, whose message may be empty but whose error
// number follows as "(os error N)".
std::pair<std::string, std::string> failure_kind(std::string_view reason) {
  constexpr std::string_view kStatus = "HTTP status ";
  // Searches from the end because the reason starts with a URL and the fetch error follows it. The
  // status is tested before the word lists, so a reason with a status is judged by that alone.
  if (const auto at = reason.rfind(kStatus); at != std::string_view::npos) {
    // A reason ending in "HTTP status 503" gives "503", which the test for a leading 5 picks up.
    // substr stops at the end of the text if fewer than three characters follow.
    const std::string_view status = reason.substr(at + kStatus.size(), 3);
    if (status == "403" || status == "429")
      return {fmt::format("the server refused the request (HTTP status {})", status),
              "its API allows a limited number of requests an hour from one address; try again "
              "in an hour"};
    if (status.starts_with('5'))
      return {fmt::format("the server failed (HTTP status {})", status), "try again later"};
    return {fmt::format("the server answered HTTP status {}", status),
            "the file may have moved; look for a newer KIVO Vesk"};
  }
  // WinHTTP: 12037, 12038, 12044, 12045, 12057, 12169, 12175 are certificate and TLS failures.
  if (contains_any(reason, {"certificate", "(os error 12037)", "(os error 12038)",
                            "(os error 12044)", "(os error 12045)", "(os error 12057)",
                            "(os error 12169)", "(os error 12175)"}))
    return {"the server's certificate was not accepted",
            "check the computer's date and time; behind a proxy or antivirus that inspects "
            "HTTPS, name its certificate file with CaFile in [Definitions] of kivo.ini"};
  // WinHTTP: 12002 time-out, 12007 name not resolved, 12029 cannot connect, 12030 connection
  // ended.
  if (contains_any(reason, {"timed out", "(os error 12002)"}))
    return {"the server did not answer in time",
            "check the internet connection and try again later"};
  // "Connection refused" needs its own entry because "connect" does not match the capital C. The
  // time-out test stands before this one, so a text with both "timed out" and "connect" counts as
  // a time-out.
  if (contains_any(reason, {"resolve", "connect", "Connection refused", "(os error 12007)",
                            "(os error 12029)", "(os error 12030)"}))
    return {"the server could not be reached",
            "check the internet connection and that no firewall blocks this program"};
  // Takes whatever no test above matched, such as "not a JSON array" or "the content is not UTF-8
  // text" from download_definitions.
  return {"the server's answer was not the expected file", "try again later"};
}

}  // namespace

// Keeps the full reason in parentheses beside the plain explanation. A reason ending in "HTTP
// status 503" reads "because the server failed (HTTP status 503)", then the reason itself, then
// "try again later" and the path to save the file under.
std::string download_failure_line(std::string_view reason, std::string_view shown) {
  const auto [kind, advice] = failure_kind(reason);
  return fmt::format("The download failed because {} ({}). To fix it: {}; or download the file "
                     "yourself and save it as {}",
                     kind, reason, advice, shown);
}

// Returns true only when the file's version could be read and is not older than the minimum for
// the host. Every other way out logs an error first, so a caller need not report the failure
// again.
bool ensure_definitions(utils::HostId host, bool force, const Endpoints& endpoints,
                        const Fetch& fetch, const Site& site) {
  const fs::path path = site.definitions_path(host);
  const std::string shown = utils::display_path(path);
  const bool fetch_now = force || !platform::path_exists(path);

  if (fetch_now) {
    // A custom host has no library folder to download from. The test sits inside the fetch branch
    // so that a file placed by hand is still used when force is not set.
    if (host == utils::HostId::Custom) {
      log::error("A required metadata file {} is missing. Please download and place it manually.",
                 shown);
      return false;
    }
    const auto text = download_definitions(host, endpoints, fetch);
    if (!text) {
      log::error("Failed to download metadata file {} from {}", shown,
                 raw_file_url(host, endpoints));
      // The line goes in as an argument, not as the format string, because a brace in a URL or an
      // error text would be read as a placeholder.
      log::error("{}", download_failure_line(text.error(), shown));
      return false;
    }
    if (!utils::write_file(path, *text)) {
      log::error("Failed to write metadata file {}", shown);
      return false;
    }
    log::info("Successfully downloaded metadata file {}", shown);
    // Runs only after the definitions were written. No result is taken from it, so the return
    // value depends on the definitions file alone.
    download_enums(host, endpoints, fetch, site);
  }

  // Only the file's own version counts: merging the shared library would read and decode a
  // second file for nothing.
  const auto version = load_library(path, std::nullopt);
  // Applies to a file written just now as well: a download that decoded properly still fails here
  // if its version can't be read.
  if (!version) {
    // Unreadable counts as broken: nothing is fetched over a file that is there.
    if (version.error().unreadable)
      log::error("Can't read metadata version from {}: {}", shown, version.error().message);
    else
      log::error("Can't read metadata version from {}", shown);
    return false;
  }
  const std::string minimum = minimum_version(host);
  const std::string& found = version->meta.version;
  if (is_older(found, minimum)) {
    // A file fetched in this very call and still too old means the library has nothing newer to
    // offer, so trying again would not help.
    if (fetch_now) {
      log::error("Metadata is outdated, minimum required version is {}, found {}", minimum, found);
      return false;
    }
    log::info("Metadata is outdated, minimum required version is {}, found {}, trying to update...",
              minimum, found);
    // Goes one level deep at most: with force set, fetch_now is true in the second call, and a
    // version that is still too old ends in the error above. If the download fails, the old file
    // is left as it was, but the result is false.
    return ensure_definitions(host, true, endpoints, fetch, site);
  }
  return true;
}

}  // namespace internal

}  // namespace kivo::definitions
