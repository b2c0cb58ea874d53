// The web config (--web.config.file): what it reads, every fault named with its line, and the
// basic-auth check against bcrypt hashes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.h"
#include "web_config.h"

namespace approbe::poller {
namespace {

using test::TempDir;
using test::WriteFile;

// bcrypt (cost 4) of "pw", as libxcrypt makes it and as htpasswd writes it ($2y$).
constexpr const char* kHash2b = "$2b$04$MAY/dxKLBjIbhoGKTJEmnOjJM5/RgyXnTaaLiwc/cDNxsVn2o/WMW";
constexpr const char* kHash2y = "$2y$04$MAY/dxKLBjIbhoGKTJEmnOjJM5/RgyXnTaaLiwc/cDNxsVn2o/WMW";
constexpr const char* kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr const char* kKey = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";

TEST(WebConfig, ReadsTlsUsersAndHeadersWithPathsFromItsOwnFolder)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "tls");
    WriteFile(dir.file("tls/c.pem"), kCert);
    WriteFile(dir.file("tls/k.pem"), kKey);
    ::chmod(dir.file("tls/k.pem").c_str(), 0640);
    WriteFile(dir.file("web.yml"), std::string("# as the exporters write it\n"
                                               "tls_server_config:\n  cert_file: tls/c.pem\n  key_file: '") +
                                       dir.file("tls/k.pem") + "'\n  min_version: TLS13\n"
                                       "  client_auth_type: NoClientCert\n"
                                       "http_server_config:\n  http2: false\n  headers:\n"
                                       "    Strict-Transport-Security: max-age=31536000\n"
                                       "basic_auth_users:\n  prometheus: " + kHash2y + "\n  \"grafana\": '" + kHash2b + "'\n");
    const WebConfigResult r = LoadWebConfig(dir.file("web.yml"));
    ASSERT_TRUE(r.config) << r.error;
    const WebConfig& c = *r.config;
    EXPECT_TRUE(c.Tls());
    EXPECT_EQ(c.certPem, kCert);
    EXPECT_EQ(c.keyPem, kKey);
    EXPECT_EQ(c.tlsPriorities, "NORMAL:-VERS-ALL:+VERS-TLS1.3");
    EXPECT_EQ(c.users, (std::map<std::string, std::string>{{"prometheus", kHash2y}, {"grafana", kHash2b}}));
    ASSERT_EQ(c.headers.size(), 1u);
    EXPECT_EQ(c.headers[0], (std::pair<std::string, std::string>{"Strict-Transport-Security", "max-age=31536000"}));

    // Without versions: TLS 1.2 and 1.3, as the exporters allow.
    WriteFile(dir.file("web.yml"), "tls_server_config:\n  cert_file: tls/c.pem\n  key_file: tls/k.pem\n");
    EXPECT_EQ(LoadWebConfig(dir.file("web.yml")).config->tlsPriorities, "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3");
}

TEST(WebConfig, AnEmptyFileOrEmptySectionsServePlainHttpToAnyone)
{
    for (const char* text : {"", "# nothing yet\n", "tls_server_config:\nbasic_auth_users: {}\nhttp_server_config: ~\n"}) {
        const WebConfigResult r = ParseWebConfig("web.yml", text);
        ASSERT_TRUE(r.config) << text << r.error;
        EXPECT_FALSE(r.config->Tls());
        EXPECT_TRUE(r.config->users.empty());
    }
}

struct BadWebConfig {
    const char* name;
    std::string text;
    std::string error; // the whole message after "FILE:"
};

class WebConfigErrors : public ::testing::TestWithParam<BadWebConfig> {};

TEST_P(WebConfigErrors, NameTheLineAndWhatIsWrong)
{
    const WebConfigResult r = ParseWebConfig("/etc/approbe/web.yml", GetParam().text);
    EXPECT_FALSE(r.config);
    EXPECT_EQ(r.error, "/etc/approbe/web.yml:" + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, WebConfigErrors, ::testing::Values(
    BadWebConfig{"NotYaml", "tls_server_config: [\n", "2: not YAML: did not find expected node content while parsing a flow node"},
    BadWebConfig{"NotAMapping", "- tls_server_config\n", "1: the file must be a mapping of keys to values"},
    BadWebConfig{"UnknownKey", "tls_server_config:\n  cert_file: c\n  key_file: k\nbasic_auth_user:\n  a: b\n",
                 "4: unknown key basic_auth_user"},
    BadWebConfig{"UnknownTlsKey", "tls_server_config:\n  certfile: c.pem\n", "2: unknown key tls_server_config.certfile"},
    BadWebConfig{"ClientCertificates", "tls_server_config:\n  client_ca_file: ca.pem\n",
                 "2: tls_server_config.client_ca_file is not supported by approbe-poller"},
    BadWebConfig{"ClientAuthType", "tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n",
                 "2: tls_server_config.client_auth_type RequireAndVerifyClientCert is not supported by approbe-poller "
                 "(client certificates are not checked); only NoClientCert"},
    BadWebConfig{"RateLimit", "rate_limit:\n  interval: 1s\n", "1: rate_limit is not supported by approbe-poller"},
    BadWebConfig{"CertWithoutKey", "tls_server_config:\n  cert_file: c.pem\n", "2: tls_server_config: key_file is missing"},
    BadWebConfig{"KeyWithoutCert", "\ntls_server_config:\n  key_file: k.pem\n", "3: tls_server_config: cert_file is missing"},
    BadWebConfig{"UnknownVersion", "tls_server_config:\n  min_version: TLS14\n",
                 "2: tls_server_config.min_version must be TLS10, TLS11, TLS12 or TLS13, not TLS14"},
    BadWebConfig{"MinAboveMax", "tls_server_config:\n  min_version: TLS13\n  max_version: TLS12\n",
                 "2: tls_server_config: min_version is above max_version"},
    BadWebConfig{"PlainPassword", "basic_auth_users:\n  prometheus: secret\n",
                 "2: basic_auth_users.prometheus is not a bcrypt hash ($2b$ or $2y$, as made by mkpasswd -m bcrypt or "
                 "htpasswd -nB)"},
    BadWebConfig{"ShaCryptHash", "basic_auth_users:\n  prometheus: $6$salt$abc\n",
                 "2: basic_auth_users.prometheus is not a bcrypt hash ($2b$ or $2y$, as made by mkpasswd -m bcrypt or "
                 "htpasswd -nB)"},
    BadWebConfig{"UserWithColon", std::string("basic_auth_users:\n  'a:b': ") + kHash2b + "\n",
                 "2: basic_auth_users: a user name must be non-empty and hold no colon"},
    BadWebConfig{"UserTwice", std::string("basic_auth_users:\n  a: ") + kHash2b + "\n  a: " + kHash2b + "\n",
                 "3: basic_auth_users.a is given twice"},
    BadWebConfig{"UsersAsAList", "basic_auth_users:\n  - prometheus\n", "2: basic_auth_users must be a mapping of keys to values"},
    BadWebConfig{"HeaderNotAllowed", "http_server_config:\n  headers:\n    Server: approbe\n",
                 "3: http_server_config.headers: Server cannot be set; only Strict-Transport-Security, "
                 "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, Content-Security-Policy"},
    BadWebConfig{"Http2NotABool", "http_server_config:\n  http2: maybe\n",
                 "2: http_server_config.http2 must be true or false, not maybe"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WebConfig, CertificateAndKeyFilesMustBeThereHoldPemAndTheKeyBePrivate)
{
    TempDir dir;
    const std::string web = dir.file("web.yml");
    auto load = [&](const std::string& cert, const std::string& key) {
        WriteFile(web, "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n");
        return LoadWebConfig(web).error;
    };
    WriteFile(dir.file("c.pem"), kCert);
    WriteFile(dir.file("k.pem"), kKey);
    ::chmod(dir.file("k.pem").c_str(), 0600);
    EXPECT_EQ(load("c.pem", "k.pem"), "");
    EXPECT_EQ(load("gone.pem", "k.pem"),
              web + ":2: tls_server_config.cert_file " + dir.file("gone.pem") + ": No such file or directory");
    EXPECT_EQ(load("k.pem", "k.pem"), web + ":2: tls_server_config.cert_file " + dir.file("k.pem") +
                                          " holds no PEM certificate");
    EXPECT_EQ(load("c.pem", "c.pem"), web + ":3: tls_server_config.key_file " + dir.file("c.pem") +
                                          " holds no PEM private key");
    ::chmod(dir.file("k.pem").c_str(), 0644);
    EXPECT_EQ(load("c.pem", "k.pem"), web + ":3: tls_server_config.key_file " + dir.file("k.pem") +
                                          " can be read by anyone; make it private with: chmod o-r " + dir.file("k.pem"));
    EXPECT_EQ(LoadWebConfig(dir.file("none.yml")).error, dir.file("none.yml") + ": No such file or directory");
}

TEST(BasicAuth, ChecksPasswordsAgainstEitherBcryptPrefixAndRefusesUnknownUsers)
{
    BasicAuth auth({{"prometheus", kHash2y}, {"grafana", kHash2b}});
    EXPECT_TRUE(auth.Enabled());
    for (int round = 0; round < 2; ++round) { // the second round's answers come from memory
        SCOPED_TRACE(round);
        EXPECT_TRUE(auth.Check("prometheus", "pw"));
        EXPECT_TRUE(auth.Check("grafana", "pw"));
        EXPECT_FALSE(auth.Check("prometheus", "pw2"));
        EXPECT_FALSE(auth.Check("prometheus", ""));
        EXPECT_FALSE(auth.Check("nobody", "pw"));
    }
    // More than it remembers: answers stay right after it forgot.
    for (int i = 0; i < 70; ++i)
        EXPECT_FALSE(auth.Check("prometheus", "guess" + std::to_string(i)));
    EXPECT_TRUE(auth.Check("prometheus", "pw"));
    EXPECT_FALSE(BasicAuth({}).Enabled());
}

} // namespace
} // namespace approbe::poller
