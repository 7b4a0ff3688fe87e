#include "client/checks.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "client/api.h"
#include "client/endpoints.h"
#include "client/text.h"
#include "client/url.h"

namespace kelo::api {
namespace {

constexpr const char* kNotWeb = "That isn't a web address (http:// or https://).";
constexpr const char* kNeedHttps =
    "Use an https:// address \u2014 plain http would send your password unencrypted.";

constexpr const char* kBadServer =
    "That isn't a valid server address. Check it for typing mistakes.";

constexpr const char* kUserInServer =
    "Enter the server's address without a user name or password (nothing before an \u201c@\u201d).";

// What the HTTP client itself takes as the host of a URL.
std::string curl_host(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

TEST(Checks, CheckedIdAcceptsOnlyTheUuidForm) {
  struct Case {
    const char* id;
    bool ok;
  };
  for (const Case& c : {
           Case{"0f8fad5b-d9cb-469f-a165-70867728950e", true},
           Case{"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
           Case{"00000000-0000-0000-0000-000000000000", true},
           Case{"0f8fad5bd-9cb-469f-a165-70867728950e", false},   // first hyphen one place late
           Case{"0f8fad5b-d9cb-469f-a165-70867728950", false},    // 35
           Case{"0f8fad5b-d9cb-469f-a165-70867728950e0", false},  // 37
           Case{"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false},  // 36 bytes with "é"
           Case{"0f8fad5g-d9cb-469f-a165-70867728950e", false},
           Case{"../../../auth/token?#-aaaa-aaaaaaaaaaa", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.id);
    auto r = checked_id(c.id);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(*r, c.id);
    } else {
      EXPECT_EQ(r.error().sentence, "Invalid record identifier.");
    }
  }
}

TEST(Checks, CheckLinkMatchesTheWebStandard) {
  // Expected values made with node's URL (trim, parse, http or https with a host, href).
  struct Case {
    const char* link;
    const char* href;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"  HTTP://Example.COM  ", "http://example.com/"},
           Case{"https://example.com/a b", "https://example.com/a%20b"},
           Case{"mailto:a@b.c", nullptr},
           Case{"file:///etc/passwd", nullptr},
           Case{"http://", nullptr},
           Case{"http:///x", "http://x/"},
           Case{"https://user:pass@Example.com:443/p?q#f", "https://user:pass@example.com/p?q#f"},
           Case{"https://bücher.de/", "https://xn--bcher-kva.de/"},
           Case{"https://example.com/ä", "https://example.com/%C3%A4"},
           Case{"http://[::1]:80/", "http://[::1]/"},
           Case{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
           Case{"http://a.com/../b", "http://a.com/b"},
           Case{"https://example.com?x=1 2", "https://example.com/?x=1%202"},
           Case{"http://%41.com", "http://a.com/"},
           Case{"http://example.com:65536", nullptr},
           Case{"https:example.com", "https://example.com/"},
           Case{"https:\\\\example.com\\a", "https://example.com/a"},
           Case{"http://localhost:80@evil.example", "http://localhost:80@evil.example/"},
           Case{"https://h/?", "https://h/?"},
           Case{"https://h/#", "https://h/#"},
           Case{"https://h/.", "https://h/"},
           Case{"https://h:0443/", "https://h/"},
           Case{"http://ex ample.com", nullptr},
           Case{"http://a.com/%2e%2E/b", "http://a.com/b"},
           Case{"http://0x7f.1/", "http://127.0.0.1/"},
           Case{"http://example.com./", "http://example.com./"},
           Case{"http://a.com/a\"b<c>", "http://a.com/a%22b%3Cc%3E"},
           Case{"https://h/p?a='b'", "https://h/p?a=%27b%27"},
           Case{"HTTPS://H/#x y`", "https://h/#x%20y%60"},
           Case{"http://a/^{}|`'x", "http://a/^%7B%7D|%60'x"},
           Case{"http://u@s:p@a/", "http://u%40s:p@a/"},
           Case{"http://1.2.3/", "http://1.2.0.3/"},
           Case{"http://09.1/", nullptr},
           Case{"http://foo.1/", nullptr},
           Case{"http://a@/", nullptr},
           Case{"javascript:alert(1)", nullptr},
           Case{"example.com", nullptr},
           Case{"//example.com", nullptr},
           Case{"http://a\tb.com/", "http://ab.com/"},
           Case{"https://example.com:8080", "https://example.com:8080/"},
           Case{"ftp://example.com/", nullptr},
           Case{"http://%zz.com", nullptr},
           Case{"http://[::1/", nullptr},
           Case{"http://h/a/./b/../c", "http://h/a/c"},
           Case{"\u00a0https://example.com/\u3000", "https://example.com/"},
           Case{"http://a.com?x#y?z", "http://a.com/?x#y?z"},
       }) {
    SCOPED_TRACE(c.link);
    auto r = check_link(c.link);
    if (c.href == nullptr) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().sentence, kNotWeb);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().sentence;
      EXPECT_EQ(*r, c.href);
    }
  }
}

TEST(Checks, CheckExtrasCountsThenTestsEachLink) {
  std::vector<Attachment> five(5, Attachment{"a.txt", "text/plain", "YQ=="});
  std::vector<Attachment> six(6, Attachment{"a.txt", "text/plain", "YQ=="});
  std::vector<std::string> five_links(5, "https://example.com/");
  std::vector<std::string> six_links(6, "https://example.com/");
  struct Case {
    const char* name;
    const std::vector<Attachment>& attachments;
    std::vector<std::string> links;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : {
           Case{"six of each", six, six_links, "You can attach up to 5 files to a message."},
           Case{"six links", five, six_links, "You can add up to 5 links to a message."},
           Case{"bare host",
                five,
                {"example.com"},
                "Links must be web addresses starting with http:// or https://."},
           Case{"mail link",
                {},
                {"https://a.com", "mailto:a@b.c"},
                "Links must be web addresses starting with http:// or https://."},
           Case{"five of each", five, five_links, nullptr},
           Case{"nothing", {}, {}, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    auto r = check_extras(c.attachments, c.links);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().sentence, c.error);
    }
  }
}

TEST(Checks, NormalizeServerSendsPasswordsInClearOnlyToThisComputer) {
  struct Case {
    const char* entered;
    const char* result;  // the address, or the sentence of the refusal
    bool ok;
  };
  for (const Case& c : {
           Case{"   ", "https://kelo.voruvudezivev.com", true},
           Case{"localhost:8000/", "http://localhost:8000", true},
           Case{"127.0.0.1", "http://127.0.0.1", true},
           Case{"kelo.example.com", "https://kelo.example.com", true},
           Case{" https://kelo.example.com/// ", "https://kelo.example.com", true},
           Case{"http://localhost:8000/kelo", "http://localhost:8000/kelo", true},
           Case{"http://kelo.example.com", kNeedHttps, false},
           Case{"HTTPS://kelo.example.com", kNeedHttps, false},
           Case{"LOCALHOST", "https://LOCALHOST", true},
           Case{"ftp://kelo.example.com", kNeedHttps, false},
           // The host is the one the parser finds, not the text before the first ":".
           Case{"http://localhost:80@evil.example", kNeedHttps, false},
           Case{"http://127.0.0.1:1@evil.example/", kNeedHttps, false},
           Case{"http://localhost@evil.example", kNeedHttps, false},
           Case{"http://localhost\\@evil.example", kNeedHttps, false},
           Case{"localhost:80@evil.example", kUserInServer, false},
           Case{"https://kelo.example.com@evil.example", kUserInServer, false},
           Case{"https://user:pw@kelo.example.com", kUserInServer, false},
           Case{"kelo.example.com:443@evil.example/x", kUserInServer, false},
           Case{"https://kelo.example.com\\@evil.example", kUserInServer, false},
           Case{"https://kelo.example.com/a@b", "https://kelo.example.com/a@b", true},
           Case{"http://localhost.evil.example", kNeedHttps, false},
           Case{"http://127.0.0.10", kNeedHttps, false},
           Case{"http://0x7f.0.0.1", kNeedHttps, false},
           // User info is refused even where the rest does not parse: the HTTP client reads
           // such an address its own way and would send the password to the host after "@".
           Case{"https://bank.example@xn--a.evil.example", kUserInServer, false},
           Case{"https://bank.example@evil.example:99999", kUserInServer, false},
           Case{"https://bank.example@ev%il.example", kUserInServer, false},
           Case{"https://bank.example@ev|il.example", kUserInServer, false},
           Case{"bank.example@xn--a.evil.example/x", kUserInServer, false},
           // What does not parse is said to be no valid address, not a network fault later.
           Case{"not a server", kBadServer, false},
           Case{"https://kelo.example.com:99999", kBadServer, false},
           Case{"https://xn--a.example", kBadServer, false},
           Case{"https://:443", kBadServer, false},
           Case{"https://kelo.example.com:8443/api", "https://kelo.example.com:8443/api", true},
       }) {
    SCOPED_TRACE(c.entered);
    auto r = normalize_server(c.entered);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().sentence);
    if (!r.ok()) {
      EXPECT_EQ(r.error().sentence, c.result);
      continue;
    }
    EXPECT_EQ(*r, c.result);
    // Whatever goes out over plain http must reach this computer in the HTTP client too.
    if (r->rfind("http://", 0) == 0) {
      std::string host = curl_host(join(*r, "/auth/token"));
      EXPECT_TRUE(host == "localhost" || host == "127.0.0.1") << host;
    }
  }
  auto none = normalize_server("", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().sentence, "Enter your Kelo server's https:// address to sign in.");
}

TEST(Checks, IsLocalHostDecidesOnTheParsedHost) {
  struct Case {
    const char* text;
    bool local;
  };
  for (const Case& c : {
           Case{"localhost", true},
           Case{"localhost:8000", true},
           Case{"127.0.0.1/kelo", true},
           Case{"localhostfoo", false},
           Case{"127.0.0.10", false},
           Case{"", false},
           Case{"localhost:80@evil.example", false},
           Case{"localhost\\@evil.example", false},
           Case{"LOCALHOST", false},
           Case{"localhost:notaport", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_local_host(c.text), c.local);
  }
}

TEST(Checks, IsRetiredServerOnlyForTheBareRoot) {
  struct Case {
    const char* address;
    bool retired;
  };
  for (const Case& c : {
           Case{"https://api.voruvudezivev.com", true},
           Case{"https://api.voruvudezivev.com/", true},
           Case{"https://api.voruvudezivev.com:443/", true},
           Case{"  https://kelo-api.voruvudezivev.com  ", true},
           Case{"https://API.voruvudezivev.com", true},
           Case{"https://api.voruvudezivev.com:8443", false},
           Case{"https://api.voruvudezivev.com/v1", false},
           Case{"https://api.voruvudezivev.com/?x=1", false},
           Case{"https://api.voruvudezivev.com/?", false},
           Case{"https://api.voruvudezivev.com/#top", false},
           Case{"https://user@api.voruvudezivev.com", false},
           Case{"https://user:pw@api.voruvudezivev.com", false},
           Case{"http://api.voruvudezivev.com", false},
           Case{"https://api.voruvudezivev.com.evil.example", false},
           Case{"https://kelo.voruvudezivev.com", false},
           Case{"not an address", false},
       }) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_retired_server(c.address), c.retired);
  }
}

TEST(Checks, ChatBodyLeavesOutEmptyLists) {
  EXPECT_EQ(json::dump(chat_body(" hi ", std::nullopt, {}, {})),
            R"({"message":" hi ","conversation_id":null})");
  EXPECT_EQ(
      json::dump(
          chat_body("hi", "c1", {Attachment{"a.txt", "text/plain", "YQ=="}}, {"example.com/x"})),
      R"({"message":"hi","conversation_id":"c1","attachments":[{"name":"a.txt","mime":"text/plain",)"
      R"("data_b64":"YQ=="}],"links":["example.com/x"]})");
}

TEST(Checks, OutsideValuesStayInTheirPathSegment) {
  struct Case {
    const char* value;
    const char* encoded;
  };
  for (const Case& c : {
           Case{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
           Case{"a b/c", "a%20b%2Fc"},
           Case{"\xc3\xa9", "%C3%A9"},
           Case{"-._~", "-._~"},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(percent_encode(c.value), c.encoded);
  }
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(endpoint::cancel_request("0f8fad5b-d9cb-469f-a165-70867728950e"),
            "/chat/requests/0f8fad5b-d9cb-469f-a165-70867728950e/cancel");
  EXPECT_EQ(endpoint::cancel_request("../../auth/token?x#"),
            "/chat/requests/..%2F..%2Fauth%2Ftoken%3Fx%23/cancel");
  EXPECT_EQ(endpoint::decline(".."), "/api/activity/%2E%2E/decline");
  EXPECT_EQ(endpoint::voice_options(""), "/voice/options?page_token=");
  EXPECT_EQ(endpoint::device_tasks("k ey/"), "/desktop/tasks?device_key=k%20ey%2F&wait=20");
}

TEST(Checks, JoinPutsExactlyOneSlashBetween) {
  for (auto [base, path] : {std::pair{"https://h/", "/x"}, std::pair{"https://h", "x"},
                            std::pair{"https://h//", "//x"}}) {
    EXPECT_EQ(join(base, path), "https://h/x");
  }
  EXPECT_EQ(join("https://h/", ""), "https://h/");
}

}  // namespace
}  // namespace kelo::api

namespace kelo::api {
namespace {

// A label in ASCII form must be real Punycode for a name that is not plain ASCII: anything else
// hides a host nobody can read, in a link as in a server address.
TEST(Checks, HostsFollowTheWebStandard) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"https://\u0392\u038c\u039b\u039f\u03a3.com/", "xn--nxasmq6b.com"},
           Case{"https://fa\u00df.de/", "xn--fa-hia.de"},
           Case{"https://a\u2488com/", nullptr},
           Case{"https://\u0DC1\u0DCA\u200D\u0DBB\u0DD3.com/", "xn--10cl1a0b660p.com"},
           Case{"https://xn--10cl1a0b660p.com/", "xn--10cl1a0b660p.com"},
           // A last label that is a number too large for an address is no name.
           Case{"http://foo.0XFfFfFfFfFfFfFfFfFfAcE123", nullptr},
           Case{"http://0xffffffffff/", nullptr},
           Case{"http://0x7f.0.0.0x10000000000/", nullptr},
           Case{"http://99999999999999999999999/", nullptr},
           Case{"http://0x7f.0.0.0x1/", "127.0.0.1"},
           Case{"http://foo.0x/", nullptr},
           Case{"http://0x/", "0.0.0.0"},
           Case{"http://foo.0xg/", "foo.0xg"},
       }) {
    SCOPED_TRACE(c.url);
    auto parsed = url::parse(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed.url.has_value()) << parsed.url->host;
    } else {
      ASSERT_TRUE(parsed.url.has_value());
      EXPECT_EQ(parsed.url->host, c.host);
    }
  }
}

TEST(Checks, InternationalLabelsMustDecode) {
  struct Case {
    const char* host;
    bool ok;
  };
  for (const Case& c : {
           Case{"xn--nxasmq6b.example", true}, Case{"xn--bcher-kva.de", true},
           Case{"www.xn--55qx5d.cn", true}, Case{"xn--zz.example", false},
           Case{"xn--a.example", false}, Case{"xn--.example", false}, Case{"xn--ab.example", false},
           Case{"xn--a-ecp.ru", false}, Case{"XN--ZZ.example", false},
           // The standard's UTS #46 rules, not the older IDNA 2003 ones.
           Case{"xn--1ug.example", false},                    // a lone joiner
           Case{"a\u2488com", false},                         // "a⒈com" is not "a1.com"
           Case{"\u0392\u038c\u039b\u039f\u03a3.com", true},  // final sigma kept
       }) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(check_link(std::string("https://") + c.host + "/").ok(), c.ok);
    EXPECT_EQ(url::parse(std::string("https://") + c.host + "/").url.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace kelo::api
