// Redaction of URLs and forms, the first line of a body, masking and
// scrubbing, with two generated property checks.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.h"

namespace {

std::string redact(const std::string &text, size_t size = 0) {
    if (size == 0)
        size = 2 * text.size() + 16;
    std::vector<char> out(size + 8, 'Z');
    nimbus_redact_into(text.c_str(), out.data(), size);
    EXPECT_EQ('Z', out[size]); // nothing beyond size
    EXPECT_LE(std::strlen(out.data()), size - 1);
    return out.data();
}

std::string line(const char *text, size_t size = 200) {
    std::vector<char> out(size + 8, 'Z');
    nimbus_body_line(text, out.data(), size);
    EXPECT_EQ('Z', out[size]);
    return out.data();
}

const char *const kKeys[] = {"access_token", "refresh_token", "client_secret", "tempauth",
                             "token",        "password",      "passwd",        "pw",
                             "code"};

TEST(Redact, SizesZeroAndOneAndCut) {
    char out[4] = {'Z', 'Z', 'Z', 'Z'};
    nimbus_redact_into("https://h/?pw=x", out, 0);
    EXPECT_EQ('Z', out[0]);
    nimbus_redact_into("https://h/?pw=x", out, 1);
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ('Z', out[1]);
    nimbus_redact_into(nullptr, out, 4);
    EXPECT_EQ('\0', out[0]);
    nimbus_redact_into("https://u:p@h/", nullptr, 4); // no crash
    // The cut keeps the first size - 1 bytes of the full result.
    std::string full = redact("https://user:pw@host/a?token=abcdef&x=1");
    EXPECT_EQ("https://host/a?token=***&x=1", full);
    for (size_t size = 1; size <= full.size() + 2; size++)
        EXPECT_EQ(full.substr(0, size - 1), redact("https://user:pw@host/a?token=abcdef&x=1", size))
            << size;
    // Quoted URLs use 512 bytes: 511 characters at most.
    std::string long_url = "https://h/" + std::string(600, 'a');
    EXPECT_EQ(long_url.substr(0, 511), redact(long_url, NIMBUS_URL_MSG));
}

TEST(Redact, Authority) {
    EXPECT_EQ("https://host:8443/p", redact("https://user:secret@host:8443/p"));
    EXPECT_EQ("https://host", redact("https://a@b@host"));
    EXPECT_EQ("https://host/p@q", redact("https://u@host/p@q"));
    EXPECT_EQ("https://host/p?x=a@b", redact("https://host/p?x=a@b"));
    EXPECT_EQ("https://host#f@g", redact("https://host#f@g"));
    EXPECT_EQ("https://host?a@b", redact("https://host?a@b"));
    EXPECT_EQ("https:///path@x", redact("https:///path@x"));
    EXPECT_EQ("file:///etc/passwd", redact("file:///etc/passwd"));
    EXPECT_EQ("svn+ssh.1-x://h", redact("svn+ssh.1-x://u@h"));
    // "://" at the start, or after a non-scheme character, opens nothing.
    EXPECT_EQ("://u:p@h/", redact("://u:p@h/"));
    EXPECT_EQ("GET https://u:p@h/?pw=***", redact("GET https://u:p@h/?pw=1"));
    EXPECT_EQ("1http://u@h", redact("1http://u@h"));
    EXPECT_EQ("/x://u@h", redact("/x://u@h"));
    EXPECT_EQ("caf\xC3\xA9://u@h", redact("caf\xC3\xA9://u@h"));
    // Only the first "://" is looked at.
    EXPECT_EQ("a b://u@h https://v@k", redact("a b://u@h https://v@k"));
    EXPECT_EQ("https://h", redact("https://@h"));
    EXPECT_EQ("https://", redact("https://u@"));
}

TEST(Redact, SecretParameters) {
    for (const char *key : kKeys) {
        std::string k = key;
        std::string upper = k;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string mixed = k;
        for (size_t i = 0; i < mixed.size(); i += 2)
            mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
        for (const std::string &name : {k, upper, mixed}) {
            EXPECT_EQ("https://h/p?" + name + "=***", redact("https://h/p?" + name + "=V4lue"));
            EXPECT_EQ("https://h/p?a=1&" + name + "=***&b=2",
                      redact("https://h/p?a=1&" + name + "=V4lue&b=2"));
            EXPECT_EQ("https://h/p?" + name + "=***#frag",
                      redact("https://h/p?" + name + "=V4l?u=e#frag"));
            EXPECT_EQ("x&" + name + "=***", redact("x&" + name + "="));
            // Opening the text without a delimiter: not examined.
            EXPECT_EQ(name + "=V4lue", redact(name + "=V4lue"));
        }
    }
    EXPECT_EQ("?id_token=abc&x_token=def", redact("?id_token=abc&x_token=def"));
    EXPECT_EQ("?tokens=abc", redact("?tokens=abc"));
    EXPECT_EQ("?token", redact("?token"));
    EXPECT_EQ("?pw=***", redact("?pw="));
    EXPECT_EQ("?pw=***&pw=***&pw=***", redact("?pw=&pw=a&pw=abc"));
    // The value runs to '&' or '#'; '?' and '=' inside it do not end it.
    EXPECT_EQ("?token=***&access_token=***#x?pw=***", redact("?token=a?b=c&access_token=d#x?pw=e"));
    EXPECT_EQ("?token=***#frag&pw=***", redact("?token=a#frag&pw=b"));
    // The token form is redacted field by field.
    EXPECT_EQ("grant_type=refresh_token&client_id=c&client_secret=***&refresh_token=***&scope=s",
              redact("grant_type=refresh_token&client_id=c&client_secret=S3CR3T&refresh_token="
                     "R%2FT&scope=s"));
    // Capitals in a key are kept as written.
    EXPECT_EQ("?Access_Token=***", redact("?Access_Token=x"));
    // Doubled delimiters.
    EXPECT_EQ("??pw=***&&token=***", redact("??pw=1&&token=2"));
    EXPECT_EQ("", redact(""));
}

// The ways around the parameter scan that texts were seen to take.
TEST(Redact, SideDoorsAreClosed) {
    // Escaped letters, '_' and '=' in a key name, as a server decodes them;
    // the key is copied as written.
    EXPECT_EQ("https://h/?%61ccess_token=***&x=1", redact("https://h/?%61ccess_token=SECRET&x=1"));
    EXPECT_EQ("?%70%57=***", redact("?%70%57=SECRET"));
    EXPECT_EQ("?access%5Ftoken=***", redact("?access%5Ftoken=SECRET"));
    EXPECT_EQ("?pw%3D***", redact("?pw%3DSECRET"));
    // Not an escape of a key letter: left alone.
    EXPECT_EQ("?%6=x&%zz=y&p%77x=z", redact("?%6=x&%zz=y&p%77x=z"));
    // ';' and '#' before a key.
    EXPECT_EQ("https://h/p;token=***", redact("https://h/p;token=SECRET"));
    EXPECT_EQ("?a=1;pw=***&b=2", redact("?a=1;pw=SECRET&b=2"));
    EXPECT_EQ("https://h/cb#access_token=***&state=s",
              redact("https://h/cb#access_token=SECRET&state=s"));
    EXPECT_EQ("?pw=***#token=***", redact("?pw=a#token=SECRET"));
    // A ';' inside a masked value does not end it.
    EXPECT_EQ("?pw=***&b=2", redact("?pw=a;b&b=2"));
    // An authorization code on the redirect, not the request for one.
    EXPECT_EQ("http://127.0.0.1:8914/?code=***&state=xyz",
              redact("http://127.0.0.1:8914/?code=M.C507_SECRET&state=xyz"));
    EXPECT_EQ("?response_type=code&code_challenge=abc",
              redact("?response_type=code&code_challenge=abc"));
    // A bearer token, in any case, after any number of blanks.
    EXPECT_EQ("Authorization: Bearer *** next", redact("Authorization: Bearer eyJ0.eyJ1.sig next"));
    EXPECT_EQ("authorization:bearer\t ***", redact("authorization:bearer\t eyJ0"));
    EXPECT_EQ("(BEARER ***\r\n", redact("(BEARER eyJ0)\r\n")); // up to white space
    EXPECT_EQ("Bearer ***", redact("Bearer "));
    // Not the word: glued to a letter, digit or '_', or without a blank.
    EXPECT_EQ("xbearer t 1bearer t _bearer t bearer:t bearer",
              redact("xbearer t 1bearer t _bearer t bearer:t bearer"));
    // The library's own marker still ends the scan.
    EXPECT_EQ("https://h/?a=1#NIMBUS-BEARER:***",
              redact("https://h/?a=1" NIMBUS_BEARER_MARKER "tok"));
}

TEST(Redact, NeverLongerThanTwiceThePlusSixteen) {
    std::string worst;
    for (int i = 0; i < 50; i++)
        worst += "&pw=";
    std::string r = redact(worst);
    EXPECT_EQ(50u * 7, r.size());
    EXPECT_LE(r.size(), 2 * worst.size() + 16);
    EXPECT_EQ("?pw=***", redact("?pw="));
}

TEST(Redact, GeneratedTextsHideEveryValue) {
    std::mt19937 rng(20240229);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string plain_chars = "abcXYZ019-._~%+:/@!$'()*,;";
    auto plain = [&](size_t max_len) {
        std::string s;
        size_t n = pick(max_len + 1);
        for (size_t i = 0; i < n; i++)
            s += plain_chars[pick(plain_chars.size())];
        return s;
    };
    for (int round = 0; round < 3000; round++) {
        std::string text, want;
        std::vector<std::string> values;
        if (pick(2) == 0) {
            std::string prefix = pick(2) ? "https://host.example:8443" : "http://h";
            prefix += "/" + plain(8);
            text = want = prefix;
        } else {
            text = want = "grant_type=refresh_token";
        }
        size_t params = 1 + pick(5);
        bool open_value = false; // a masked value runs on until '&' or '#'
        for (size_t i = 0; i < params; i++) {
            char delim = i == 0 && text.find("://") != std::string::npos ? '?'
                         : open_value || pick(3) != 0                    ? '&'
                                                                         : "?;"[pick(2)];
            text += delim;
            want += delim;
            open_value = false;
            if (pick(3) != 0) {
                std::string name = kKeys[pick(9)];
                for (char &c : name)
                    if (pick(2))
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // A distinctive value, which may hold '?' and '=' but never
                // '&' or '#'.
                std::string value = "S" + std::to_string(rng()) + (pick(2) ? "?x=y" : "") + "Q";
                values.push_back(value);
                text += name + "=" + value;
                want += name + "=***";
                open_value = true;
            } else {
                std::string name = pick(2) ? "id_token" : "x" + plain(3);
                std::string value = plain(6);
                text += name + "=" + value;
                want += name + "=" + value;
            }
            if (pick(4) == 0) {
                // A fragment after the value is kept; its own text has no delimiters.
                std::string frag = "#f" + plain(4);
                text += frag;
                want += frag;
                open_value = false;
            }
        }
        std::string got = redact(text);
        ASSERT_EQ(want, got) << text;
        for (const std::string &v : values)
            ASSERT_EQ(std::string::npos, got.find(v)) << text;
        ASSERT_LE(got.size(), 2 * text.size() + 16);
    }
}

TEST(BodyLine, FirstPrintableLine) {
    char out[4] = {'Z', 'Z', 'Z', 'Z'};
    nimbus_body_line("abc", out, 0);
    EXPECT_EQ('Z', out[0]);
    nimbus_body_line("abc", out, 1);
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ('Z', out[1]);
    EXPECT_EQ("", line(nullptr));
    EXPECT_EQ("", line(""));
    EXPECT_EQ("", line("\r\n\r\n"));
    EXPECT_EQ("second", line("\r\n\nsecond\nthird"));
    EXPECT_EQ("", line("  \t\x01\x7F\r\nlater"));
    EXPECT_EQ("  lead", line("  lead  \t"));
    EXPECT_EQ("a b  c", line("a\tb\xC3\xA9"
                             "c\r\nx"));
    EXPECT_EQ("{\"error\":\"x\"}", line("{\"error\":\"x\"}\n"));
    std::string long_line(300, 'L');
    EXPECT_EQ(std::string(160, 'L'), line(long_line.c_str()));
    std::string spaced = std::string(158, 'L') + "   tail";
    EXPECT_EQ(std::string(158, 'L'), line(spaced.c_str()));
    EXPECT_EQ(std::string(49, 'L'), line(long_line.c_str(), 50));
    std::string exact(160, 'E');
    EXPECT_EQ(exact, line((exact + "more").c_str(), 161));
    EXPECT_EQ(exact.substr(0, 159), line(exact.c_str(), 160));
}

TEST(Mask, ReplacesEveryOccurrence) {
    char msg[128];
    std::strcpy(msg, "abc abc abc");
    nimbus_mask(msg, "abc");
    EXPECT_STREQ("abc abc abc", msg);
    std::strcpy(msg, "key=abcd, again abcd; abcdabcd");
    nimbus_mask(msg, "abcd");
    EXPECT_STREQ("key=***, again ***; ******", msg);
    nimbus_mask(nullptr, "abcd");
    nimbus_mask(msg, nullptr);
    std::strcpy(msg, "*****");
    nimbus_mask(msg, "****");
    EXPECT_STREQ("***", msg);
    // A replacement joining with what follows forms a new occurrence.
    std::strcpy(msg, "x***yyyy");
    nimbus_mask(msg, "***y");
    EXPECT_STREQ("x***", msg);
    std::strcpy(msg, "same");
    nimbus_mask(msg, "same");
    EXPECT_STREQ("***", msg);
    std::strcpy(msg, "Case CASE case");
    nimbus_mask(msg, "case");
    EXPECT_STREQ("Case CASE ***", msg);
}

// A token quoted in a body cut to one line stands there only in part: a
// run of its first 16 bytes or more goes; 15 stay, and so does any part of
// a short secret or of one with a blank (a scope).
TEST(Mask, CutTokenPrefix) {
    const std::string token = "EwBwA8l6BAAUs5+HQn0N2h5Xxj7" + std::string(40, 'q');
    char msg[256];
    std::string cut = "403: {\"error\":\"bad " + token.substr(0, 16) + "\"} (x)";
    std::strcpy(msg, cut.c_str());
    nimbus_mask(msg, token.c_str());
    EXPECT_STREQ("403: {\"error\":\"bad ***\"} (x)", msg);
    std::strcpy(msg, ("a " + token.substr(0, 15)).c_str());
    nimbus_mask(msg, token.c_str());
    EXPECT_EQ("a " + token.substr(0, 15), msg);
    std::strcpy(msg, "scope Files.Read.All offline_ac");
    nimbus_mask(msg, "Files.Read.All offline_access User.Read");
    EXPECT_STREQ("scope Files.Read.All offline_ac", msg);
}

TEST(Scrub, OrderAndValues) {
    char secret[] = "topsecret";
    char refresh[] = "refresh-topsecret-token";
    char client[] = "client-1234";
    char scope[] = "Files.Read";
    nimbus_cfg cfg{};
    cfg.client_secret = secret;
    cfg.refresh_token = refresh;
    cfg.client_id = client;
    cfg.scope = scope;
    char msg[256];
    std::strcpy(msg, "refresh-topsecret-token for client-1234 with Files.Read and AT.xyz!");
    nimbus_scrub(msg, &cfg, "AT.xyz");
    // The client secret goes first, so the refresh token is never whole.
    EXPECT_STREQ("refresh-***-token for *** with *** and ***!", msg);

    std::strcpy(msg, "AT.xyz client-1234");
    nimbus_scrub(msg, nullptr, "AT.xyz");
    EXPECT_STREQ("*** client-1234", msg);
    std::strcpy(msg, "nothing");
    nimbus_scrub(msg, nullptr, nullptr);
    EXPECT_STREQ("nothing", msg);
    nimbus_cfg none{};
    std::strcpy(msg, "offline_access Files.Read.All");
    nimbus_scrub(msg, &none, "abc");
    EXPECT_STREQ("offline_access Files.Read.All", msg);
}

TEST(Scrub, GeneratedMessagesLoseEverySecret) {
    std::mt19937 rng(7);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string alphabet = "abAB01-_.~ ";
    auto word = [&](size_t min, size_t max) {
        std::string s;
        size_t n = min + pick(max - min + 1);
        for (size_t i = 0; i < n; i++)
            s += alphabet[pick(alphabet.size())];
        return s;
    };
    for (int round = 0; round < 3000; round++) {
        std::string secrets[5];
        for (auto &s : secrets)
            s = word(4, 12);
        if (pick(4) == 0) // one secret inside another
            secrets[pick(5)] = word(0, 3) + secrets[pick(5)] + word(0, 3);
        std::string text;
        for (int i = 0; i < 8; i++)
            text += pick(2) ? word(0, 6) : secrets[pick(5)];
        std::vector<char> msg(text.begin(), text.end());
        msg.push_back('\0');
        nimbus_cfg cfg{};
        cfg.client_secret = &secrets[0][0];
        cfg.refresh_token = &secrets[1][0];
        cfg.client_id = &secrets[2][0];
        cfg.scope = &secrets[3][0];
        nimbus_scrub(msg.data(), &cfg, secrets[4].c_str());
        std::string out = msg.data();
        ASSERT_LE(out.size(), text.size());
        // The last mask leaves no access token; earlier ones can only come
        // back when a later replacement forms them anew, which the loop
        // below checks by scrubbing to a fixed point.
        ASSERT_EQ(std::string::npos, out.find(secrets[4])) << text;
        std::string before;
        do {
            before = msg.data();
            nimbus_scrub(msg.data(), &cfg, secrets[4].c_str());
        } while (before != msg.data());
        out = msg.data();
        for (const auto &s : secrets)
            ASSERT_EQ(std::string::npos, out.find(s)) << text << " / " << s;
    }
}

} // namespace
