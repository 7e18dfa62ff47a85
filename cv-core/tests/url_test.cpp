/*
 * Runs parse_url over two tables: addresses it must accept, each with the href, host, path and
 * origin expected of it, and inputs it must answer with an empty result. No case depends on
 * another, so one can be added or dropped alone, and a failure prints the input it came from.
 */
#include "cv-core/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using cv::core::parse_url;

TEST(Url, ParsesAndSerialisesAbsoluteUrls) {
    struct Case {
        std::string input, href, host, path, origin;
    };
    const Case cases[] = {
        {"https://Example.COM:443/a/./b/../c?q=1#f", "https://example.com/a/c?q=1#f", "example.com", "/a/c",
         "https://example.com"},
        {"http://example.com:8443", "http://example.com:8443/", "example.com", "/",
         "http://example.com:8443"},
        {"  https:\\\\shop.example\\x\\y  ", "https://shop.example/x/y", "shop.example", "/x/y",
         "https://shop.example"},
        {"https://user:pw@host.test/p q", "https://user:pw@host.test/p%20q", "host.test", "/p%20q",
         "https://host.test"},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/", "http://127.0.0.1"},
        {"http://[0:0::1]:80/", "http://[::1]/", "[::1]", "/", "http://[::1]"},
        {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", "/",
         "http://[2001:db8::1:0:0:1]"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "/", "https://xn--bcher-kva.example"},
        {"file:///C:/dir/../x.txt", "file:///C:/x.txt", "", "/C:/x.txt", "null"},
        {"foo://Host/a/../b", "foo://Host/b", "Host", "/b", "null"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "", "Someone@Example.com", "null"},
        {"wss://a.test:443/s", "wss://a.test/s", "a.test", "/s", "wss://a.test"},
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.input);
        // ASSERT ends the test at the first refused input, because the lines below would otherwise
        // read through an empty optional.
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
        // An absent host and an empty one both compare as "", so mailto:, which sets none, and
        // file:, which sets an empty one, look alike here. The href check tells them apart, since
        // "//" is written only where a host is set.
        EXPECT_EQ(url->host.value_or(""), c.host) << c.input;
        EXPECT_EQ(url->path_text(), c.path) << c.input;
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
    for (const char* input : {"", "/relative/path", "example.com", "http://", "https://exa mple.com/",
                              "http://a:99999/", "http://a:8x/", "http://[::1/", "http://1.2.3.256/",
                              "http://user@/", "1http://x", "https://a%00b/"}) {
        EXPECT_FALSE(parse_url(input)) << input;
    }
}

}  // namespace
