/*
 * Checks the download of command definitions, from decoding Base64 and building request settings
 * up to deciding whether the local file must be fetched, replaced or kept. No network is used:
 * FakeServer supplies a Fetch function that answers from a map and records each URL, so tests can
 * check which requests were made and in what order. A successful download asks for a folder
 * listing, then for the blob it names, and ensure_definitions then asks for the enums file.
 * Results are judged by return value, request count, files on disk and log text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "test_support.h"

namespace kivo::definitions {
namespace {

using test::json;
using utils::HostId;

// ---- Base64 --------------------------------------------------------------------------------

// The code host's content is standard padded Base64.
TEST(Base64, DecodesTheCodeHostsContent) {
  // The cases cover every padding length, both symbols of the standard alphabet, and zero bytes,
  // which must not end the result early.
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},         {"QQ==", "A"},   {"QUI=", "AB"},     {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"}, {"+/8=", "\xfb\xff"}, {"AAAA", std::string(3, '\0')},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(utils::decode_base64(text), bytes) << text;
  // All 256 byte values survive encoding and decoding, which would expose sign errors in char
  // handling.
  const std::string all_bytes = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
  }();
  EXPECT_EQ(utils::decode_base64(test::encode_base64(all_bytes)), all_bytes);
}

TEST(Base64, RejectsMalformedText) {
  // Decoding is strict. QR== and QUJ= differ from the valid QQ== and QUI= only in the unused low
  // bits of the last letter, and those must be zero. Padding may stand only at the very end, the
  // URL-safe alphabet is refused, and so is whitespace. Since line breaks fail too, wrapped
  // content has to lose its line feeds before it is decoded.
  for (const char* text : {"Q", "QQ", "QUI", "QQ=", "QQ=Q", "Q===", "====", "=", "QR==", "QUJ=",
                           "QQ==QQ==", "QU!D", "QUJD\r", "QU D", "-_8=", "QUJD\n"})
    EXPECT_EQ(utils::decode_base64(text), std::nullopt) << text;
}

// ---- HTTP requests -------------------------------------------------------------------------

Endpoints test_endpoints() {
  // Each base has its own host name, so a recorded URL shows which endpoint was used. The .test
  // domain is reserved for testing.
  return Endpoints{.api_base = "https://api.test",
                   .raw_base = "https://raw.test",
                   .enums_base = "https://site.test",
                   .ca_file = std::nullopt};
}

TEST(HttpRequest, AsksTheApiForItsJsonOnly) {
  Endpoints endpoints = test_endpoints();
  endpoints.ca_file = fs::path("extra.pem");
  // The flag says whether the Accept header is expected. The third URL starts with the same
  // characters as the API base but belongs to another host, so a plain prefix comparison is not
  // enough: the base must be followed by a slash or by nothing.
  const std::pair<const char*, bool> cases[] = {
      {"https://api.test/repos/quorvane/library/contents/gta3", true},
      {"https://api.test", true},
      {"https://api.test.evil/repos", false},
      {"https://raw.test/quorvane/library/master/gta3/gta3.json", false},
      {"https://site.test/assets/gta3/enums.ts", false},
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  for (const auto& [url, api] : cases) {
    const auto request = internal::http_request(endpoints, url);
    EXPECT_EQ(request.url, url);
    Headers expected{{"User-Agent", "KIVO-Vesk/1.5.1"}};
    if (api) expected.emplace_back("Accept", "application/vnd.github+json");
    // Vectors compare in order, so User-Agent has to come first and no further header may be
    // present.
    EXPECT_EQ(request.headers, expected) << url;
    EXPECT_EQ(request.connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(request.total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(request.ca_file, fs::path("extra.pem"));
  }
}

// ---- a fake code host ------------------------------------------------------------------------

// Serves bodies by URL (anything else is a 404) and records every URL asked for.
struct FakeServer {
  std::map<std::string, std::string> bodies;
  std::vector<std::string> fetched;

  // The returned function captures `this`, so the server must stay alive and in place while it is
  // used. It looks up `bodies` at call time, so a body changed after fetch() still takes effect.
  Fetch fetch() {
    return [this](const std::string& url) -> std::expected<std::string, std::string> {
      // Recorded before the lookup, so failed requests count as well.
      fetched.push_back(url);
      const auto it = bodies.find(url);
      if (it == bodies.end()) return std::unexpected(std::string("HTTP status 404"));
      return it->second;
    };
  }

  static std::string listing_url(std::string_view folder) {
    return "https://api.test/repos/quorvane/library/contents/" + std::string(folder);
  }
  static std::string blob_url(std::string_view name) {
    return "https://api.test/git/blobs/" + std::string(name);
  }
  static std::string enums_url(std::string_view folder) {
    return "https://site.test/assets/" + std::string(folder) + "/enums.ts";
  }

  // Publishes `text` as the folder's definitions file the way the contents API does: a listing
  // whose entry names a blob, the blob's content in Base64 wrapped at 60 columns.
  void publish(std::string_view folder, std::string_view file, std::string_view text) {
    const std::string target = std::string(folder) + "/" + std::string(file);
    // The decoys matter: an entry for another file and an element that is not an object must both
    // be skipped, and a second entry with the same path must lose to the first. Its blob holds
    // different text, so choosing it would show in the result.
    bodies[listing_url(folder)] = json::array({
        {{"path", std::string(folder) + "/README.md"}, {"git_url", blob_url("readme")}},
        "not an entry",
        {{"path", target}, {"git_url", blob_url("definitions")}},
        {{"path", target}, {"git_url", blob_url("second")}},
    }).dump();
    bodies[blob_url("definitions")] = blob(text);
    bodies[blob_url("second")] = blob("the second entry");
  }
  static std::string blob(std::string_view text) {
    std::string wrapped = test::encode_base64(text);
    // The step is 61 because each pass adds one character: the first line feed goes in at 60, and
    // the next 60 characters then end at 121.
    for (std::size_t at = 60; at < wrapped.size(); at += 61) wrapped.insert(at, "\n");
    return json{{"content", wrapped + "\n"}, {"encoding", "base64"}}.dump();
  }
};

std::string definitions_text(std::string_view version) {
  return test::document(json::array({{{"name", "WAIT"}, {"id", "0001"}}}), version).dump(2);
}

TEST(DownloadDefinitions, TakesTheFirstMatchingEntrysBlob) {
  test::ConfigTree tree;
  FakeServer server;
  // The appended line makes the text invalid as JSON and adds multi-byte characters. Getting it
  // back unchanged shows that the download passes the text on without parsing or reformatting it.
  const std::string text = definitions_text("0.393") + "\n// ünïcode";
  server.publish("vc_unreal", "vc_unreal.json", text);
  EXPECT_EQ(download_definitions(HostId::VcUnreal, test_endpoints(), server.fetch()), text);
  const std::vector expected{FakeServer::listing_url("vc_unreal"),
                             FakeServer::blob_url("definitions")};
  // Exactly two requests, listing first; the second entry's blob is not asked for.
  EXPECT_EQ(server.fetched, expected);
  EXPECT_THAT(tree.logged(), testing::HasSubstr("[INFO] Downloading command definitions...\n"));
}

TEST(DownloadDefinitions, FailsOnAnythingUnexpected) {
  const std::string listing = FakeServer::listing_url("gta3");
  const std::string blob = FakeServer::blob_url("definitions");
  // Each change breaks one thing on a server that otherwise works, so a failure can be traced to
  // that change alone.
  const std::pair<const char*, std::function<void(FakeServer&)>> cases[] = {
      {"listing missing", [&](FakeServer& s) { s.bodies.erase(listing); }},
      {"listing not JSON", [&](FakeServer& s) { s.bodies[listing] = "[{"; }},
      {"listing an object",
       [&](FakeServer& s) { s.bodies[listing] = R"({"path": "gta3/gta3.json"})"; }},
      {"no entry for the file",
       [&](FakeServer& s) {
         // Paths are compared with case, so GTA3.json does not count as gta3.json.
         s.bodies[listing] = R"([{"path": "gta3/GTA3.json", "git_url": "x"}])";
       }},
      {"first entry without git_url",
       [&](FakeServer& s) {
         // The first entry with the right path decides. Its git_url is a number, and the download
         // must fail instead of falling back to the good entry after it.
         s.bodies[listing] = json::array({{{"path", "gta3/gta3.json"}, {"git_url", 5}},
                                          {{"path", "gta3/gta3.json"}, {"git_url", blob}}}).dump();
       }},
      {"blob missing", [&](FakeServer& s) { s.bodies.erase(blob); }},
      {"blob without content",
       [&](FakeServer& s) { s.bodies[blob] = R"({"encoding": "base64"})"; }},
      {"blob an array", [&](FakeServer& s) { s.bodies[blob] = R"(["e30="])"; }},
      {"content not Base64", [&](FakeServer& s) { s.bodies[blob] = R"({"content": "e30*"})"; }},
      {"content with CR LF", [&](FakeServer& s) { s.bodies[blob] = R"({"content": "e3\r\n0="})"; }},
      {"content not UTF-8",
       [&](FakeServer& s) { s.bodies[blob] = FakeServer::blob("{\"a\": \"\xff\"}"); }},
  };
  for (const auto& [what, change] : cases) {
    FakeServer server;
    server.publish("gta3", "gta3.json", definitions_text("0.393"));
    change(server);
    const auto text = download_definitions(HostId::Gta3, test_endpoints(), server.fetch());
    EXPECT_FALSE(text.has_value()) << what;
  }

  FakeServer server;
  // A custom host has no library folder to download from, so the call must fail before making a
  // request.
  EXPECT_FALSE(download_definitions(HostId::Custom, test_endpoints(), server.fetch()).has_value());
  EXPECT_TRUE(server.fetched.empty());
}

TEST(DownloadDefinitions, RawFileUrlNamesTheFolderAndFile) {
  EXPECT_EQ(raw_file_url(HostId::Gta3Unreal, test_endpoints()),
            "https://raw.test/quorvane/library/master/gta3_unreal/gta3_unreal.json");
  // Default-constructed Endpoints point at the public raw file host, and an unknown host maps to
  // the unknown_x86 folder.
  EXPECT_EQ(raw_file_url(HostId::Unknown, Endpoints{}),
            "https://raw.githubusercontent.com/quorvane/library/master/unknown_x86/"
            "unknown_x86.json");
}

// ---- ensure_definitions ----------------------------------------------------------------------

struct EnsureCase {
  // An empty optional stands for absence: no file before or after the call, or no definitions on
  // the server, in which case the listing request gets a 404. An empty `logged` checks nothing; it
  // does not demand an empty log.
  const char* what;
  HostId host;
  std::optional<std::string> existing;  // the file's text before the call
  bool force;
  std::optional<std::string> served;  // the definitions text the server publishes
  bool serve_enums;
  bool result;
  // Three requests mean listing, blob and enums; one means the listing already failed; zero means
  // no download was tried.
  std::size_t fetches;
  std::optional<std::string> after;  // the file's text after the call
  // Substrings of the log; "{path}" stands for the file's path.
  std::vector<std::string> logged;
};

TEST(EnsureDefinitions, DownloadsWhenMissingOrOutdated) {
  // The minimum version is 0.392, so 0.392 itself is still current and 0.300 and 0.301 are
  // outdated. The 0.1 text is used for the custom host, which is accepted without meeting the
  // minimum.
  const std::string v300 = definitions_text("0.300"), v301 = definitions_text("0.301"),
                    v392 = definitions_text("0.392"), v393 = definitions_text("0.393"),
                    v100 = definitions_text("0.100"), v500 = definitions_text("0.500"),
                    v01 = definitions_text("0.1");
  const std::string enums_url = FakeServer::enums_url("gta3");
  // An outdated file leads to one download at most. With 0.300 on disk and 0.301 served, the new
  // file is written and then found outdated too, so the call returns false after three requests
  // and 0.301 stays. If the download fails instead, the old 0.300 file is left in place. A file
  // whose version can't be read is not replaced: the call fails without a request. The enums never
  // affect the result.
  const EnsureCase cases[] = {
      // what, host, existing, force, served, serve_enums,
      //     result, fetches, after, logged
      {"missing file is downloaded with its enums", HostId::Gta3, {}, false, v393, true,
       true, 3, v393,
       {"[INFO] Downloading command definitions...\n",
        "[INFO] Successfully downloaded metadata file {path}\n",
        "[INFO] Downloading enums from " + enums_url + " ...\n",
        "[INFO] Successfully downloaded enums file " + enums_url + "\n"}},
      {"an enums failure does not matter", HostId::Gta3, {}, false, v393, false,
       true, 3, v393, {"[ERROR] Can't download enum file from " + enums_url + "\n"}},
      {"current file is kept", HostId::Gta3, v392, false, v500, true,
       true, 0, v392, {}},
      {"outdated file is updated", HostId::Re3, v300, false, v393, true,
       true, 3, v393,
       {"[INFO] Metadata is outdated, minimum required version is 0.392, found 0.300, "
        "trying to update...\n",
        "[INFO] Successfully downloaded metadata file {path}\n"}},
      {"update still outdated", HostId::Gta3, v300, false, v301, true,
       false, 3, v301,
       {"trying to update...\n",
        "[ERROR] Metadata is outdated, minimum required version is 0.392, found 0.301\n"}},
      {"new download outdated is not retried", HostId::Gta3, {}, false, v100, true,
       false, 3, v100,
       {"[ERROR] Metadata is outdated, minimum required version is 0.392, found 0.100\n"}},
      {"forced download replaces a current file", HostId::Gta3, v393, true, v500, true,
       true, 3, v500, {}},
      {"download failure", HostId::Gta3, {}, false, {}, true,
       false, 1, {},
       {"[ERROR] Failed to download metadata file {path} from "
        "https://raw.test/quorvane/library/master/gta3/gta3.json\n"}},
      {"failed update keeps the old file", HostId::Gta3, v300, false, {}, true,
       false, 1, v300, {"[ERROR] Failed to download metadata file {path} from"}},
      {"custom host never downloads", HostId::Custom, {}, false, v393, true,
       false, 0, {},
       {"[ERROR] A required metadata file {path} is missing. "
        "Please download and place it manually.\n"}},
      {"custom host with its file", HostId::Custom, v01, false, {}, true,
       true, 0, v01, {}},
      {"unreadable version", HostId::Gta3, "{\"meta\": {}}", false, v393, true,
       false, 0, "{\"meta\": {}}", {"[ERROR] Can't read metadata version from {path}\n"}},
      {"downloaded file unreadable", HostId::Gta3, {}, false, "[]", true,
       false, 3, "[]", {"[ERROR] Can't read metadata version from {path}\n"}},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps files and log lines from leaking into the next one.
    test::ConfigTree tree;
    tree.site.manifest.host = "mygame";
    const fs::path path = tree.site.definitions_path(c.host);
    if (c.existing) tree.file(path.filename().string(), *c.existing);
    FakeServer server;
    // The fallback name only serves the custom host, which has no folder; what is published there
    // must never be requested.
    const auto folder = library_folder(c.host).value_or("none");
    if (c.served) server.publish(folder, file_names(c.host).definitions, *c.served);
    if (c.serve_enums) server.bodies[FakeServer::enums_url(folder)] = "export enum Fade {\n}\n";

    const bool result =
        internal::ensure_definitions(c.host, c.force, test_endpoints(), server.fetch(), tree.site);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(server.fetched.size(), c.fetches) << c.what;
    EXPECT_EQ(test::text_of(path), c.after) << c.what;
    const std::string logged = tree.logged();
    // Taken by value because the placeholder is replaced in the copy. The 6 below is the length of
    // "{path}", and only its first occurrence is replaced.
    for (std::string expected : c.logged) {
      if (const auto at = expected.find("{path}"); at != std::string::npos)
        expected.replace(at, 6, test::shown(path));
      EXPECT_THAT(logged, testing::HasSubstr(expected)) << c.what;
    }
    // The enums request comes last, so a count of three shows that it was made. The enums file may
    // exist only if the server also had a body for it.
    const bool enums_fetched = server.fetched.size() == 3;
    EXPECT_EQ(test::text_of(tree.site.enums_path(c.host)),
              enums_fetched && c.serve_enums ? std::optional<std::string>("export enum Fade {\n}\n")
                                             : std::nullopt)
        << c.what;
  }
}

TEST(EnsureDefinitions, SaysWhyADownloadFailedAndWhatToDo) {
  // reason as the fetch gives it -> the kind of failure and the advice the line must carry
  const struct {
    // The failure arrives as plain text, so its kind has to be recognized from the wording. HTTP
    // statuses get separate advice: 403 suggests waiting, 502 trying again later and 404 that the
    // file has moved. Texts that match neither a connection problem, a certificate problem nor a
    // status fall under an unexpected file.
    const char* reason;
    const char* kind;
    const char* advice;
  } cases[] = {
      {"https://api.test/x: Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused",
       "could not be reached", "firewall"},
      {"https://api.test/x: Could not resolve host: api.test", "could not be reached", "internet connection"},
      {"https://api.test/x:  (os error 12029)", "could not be reached", "firewall"},
      {"https://api.test/x: Operation timed out after 30000 milliseconds", "did not answer in time",
       "try again later"},
      {"https://api.test/x: HTTP status 403", "refused the request (HTTP status 403)", "an hour"},
      {"https://api.test/x: HTTP status 502", "failed (HTTP status 502)", "try again later"},
      {"https://api.test/x: HTTP status 404", "answered HTTP status 404", "moved"},
      {"https://api.test/x: SSL certificate problem: self-signed certificate", "certificate was not accepted",
       "CaFile"},
      {"https://api.test/x: A security error occurred (os error 12175)", "certificate was not accepted",
       "date and time"},
      {"https://api.test/x: not a JSON array", "not the expected file", "try again later"},
  };
  for (const auto& c : cases) {
    const std::string line = internal::download_failure_line(c.reason, "/g/KIVO/.config/gta3.json");
    EXPECT_THAT(line, testing::HasSubstr(c.kind)) << c.reason;
    EXPECT_THAT(line, testing::HasSubstr(c.advice)) << c.reason;
    // The original reason stays in the line, in brackets, so the advice does not hide the details.
    EXPECT_THAT(line, testing::HasSubstr(std::string("(") + c.reason + ")")) << c.reason;
    EXPECT_THAT(line, testing::EndsWith("save it as /g/KIVO/.config/gta3.json")) << c.reason;
  }

  // The new line comes right after the one users and tests match, which stays as it was.
  test::ConfigTree tree;
  FakeServer server;  // publishes nothing: the listing has no entry for the file
  EXPECT_FALSE(internal::ensure_definitions(HostId::Gta3, false, test_endpoints(), server.fetch(), tree.site));
  const std::string path = test::shown(tree.site.definitions_path(HostId::Gta3));
  const std::string logged = tree.logged();
  const std::string failed = "[ERROR] Failed to download metadata file " + path +
                             " from https://raw.test/quorvane/library/master/gta3/gta3.json\n";
  const auto at = logged.find(failed);
  // Stops the test here if the line is missing, since the arithmetic below would otherwise start
  // from npos.
  ASSERT_NE(at, std::string::npos) << logged;
  // past the next record's "HH:MM:SS "
  EXPECT_EQ(logged.substr(at + failed.size() + 9, 36), "[ERROR] The download failed because ") << logged;
}

TEST(EnsureDefinitions, ReportsAFileThatCannotBeWritten) {
  test::ConfigTree tree;
  const fs::path path = tree.site.definitions_path(HostId::Gta3);
  // Writing a file fails while a directory has the same path. The download is forced below so that
  // whatever already exists at the path does not prevent it.
  fs::create_directories(path);  // a folder where the file belongs
  FakeServer server;
  server.publish("gta3", "gta3.json", definitions_text("0.393"));
  const Endpoints endpoints = test_endpoints();
  const Fetch fetch = server.fetch();
  EXPECT_FALSE(internal::ensure_definitions(HostId::Gta3, true, endpoints, fetch, tree.site));
  EXPECT_THAT(tree.logged(), testing::HasSubstr("[ERROR] Failed to write metadata file " +
                                                test::shown(path) + "\n"));
  EXPECT_EQ(server.fetched.size(), 2u);  // no enums after a failed write
}

TEST(EnsureDefinitions, CreatesAMissingConfigDirectory) {
  test::ConfigTree tree;
  // Points the site at a directory that does not exist yet, which the call has to create before
  // writing.
  tree.site.config_dir /= "not-yet";
  FakeServer server;
  server.publish("vc", "vc.json", definitions_text("0.406"));
  const Endpoints endpoints = test_endpoints();
  const Fetch fetch = server.fetch();
  // ReVC shares the vc folder and file name. No enums are published here, and the call must still
  // succeed.
  EXPECT_TRUE(internal::ensure_definitions(HostId::ReVC, false, endpoints, fetch, tree.site));
  EXPECT_EQ(utils::read_file(tree.site.config_dir / "vc.json"), definitions_text("0.406"));
}

}  // namespace
}  // namespace kivo::definitions
