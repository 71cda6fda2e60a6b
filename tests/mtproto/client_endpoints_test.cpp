#include "base/paths.h"
#include "base/process.h"
#include "base/process_env.h"
#include "mtproto/net/endpoints.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace mtproto;
using namespace mtproto::net;

TEST(ClientEndpoints, DcListParsesOrFailsAsAWhole) {
    struct Case {
        const char* name;
        const char* text;
        std::map<int, std::pair<std::string, int>> expected;  // empty: must fail
    };
    const Case cases[] = {
        {"two dcs",
         "1=127.0.0.1:4001,2=127.0.0.1:4002",
         {{1, {"127.0.0.1", 4001}}, {2, {"127.0.0.1", 4002}}}},
        {"blanks and trailing comma", " 3 = 127.0.0.1:5, ", {{3, {"127.0.0.1", 5}}}},
        {"ipv6 in brackets", "2=[::1]:443", {{2, {"::1", 443}}}},
        {"missing port", "1=127.0.0.1", {}},
        {"port out of range", "1=127.0.0.1:70000", {}},
        {"no id", "=127.0.0.1:1", {}},
        {"zero id", "0=127.0.0.1:1", {}},
        {"no host", "1=:443", {}},
        {"one bad item spoils the list", "1=127.0.0.1:1,x=127.0.0.1:2", {}},
        {"nothing", " , ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected.empty()) {
            EXPECT_THROW(parse_dc_list(c.text), EndpointError);
            continue;
        }
        auto got = parse_dc_list(c.text);
        // With equal sizes, finding each expected id below also proves that no other id got in.
        ASSERT_EQ(got.size(), c.expected.size());
        for (const auto& [id, hp] : c.expected) {
            ASSERT_TRUE(got.count(id));
            EXPECT_EQ(got[id].dc_id, id);
            EXPECT_EQ(got[id].host, hp.first);
            EXPECT_EQ(got[id].port, hp.second);
        }
    }
}

namespace {

// The structure picks the PEM form: SubjectPublicKeyInfo gives a PUBLIC KEY block, type-specific
// the PKCS#1 RSA PUBLIC KEY block.
std::string encode_pem(EVP_PKEY* key, const char* structure) {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    // As data is null on entry, the encoder allocates the buffer and hands it over, so it is
    // copied into a string and then released with OPENSSL_free.
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
    OSSL_ENCODER_CTX_free(ctx);
    std::string out(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return out;
}

}  // namespace

TEST(ClientEndpoints, RsaKeyFromEitherPemFormAndFromTheEnvironment) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    BIGNUM* n = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n));
    std::string want_n(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(want_n.data()));
    BN_free(n);

    for (const char* structure : {"SubjectPublicKeyInfo", "type-specific"}) {
        SCOPED_TRACE(structure);
        std::string pem = encode_pem(key, structure);
        RsaPublicKey k = parse_rsa_public_key_pem(pem);
        EXPECT_EQ(k.n, want_n);
        EXPECT_EQ(k.e, std::string("\x01\x00\x01", 3));
    }
    EXPECT_THROW(parse_rsa_public_key_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
                 EndpointError);

    auto path = std::filesystem::temp_directory_path() /
                ("endpoints_test_" + std::to_string(base::current_process_id()) + ".pem");
    std::ofstream(path) << encode_pem(key, "SubjectPublicKeyInfo");
    EVP_PKEY_free(key);

    base::set_process_env(DCS_ENV, "1=127.0.0.1:4001,2=127.0.0.1:4002");
    base::set_process_env(RSA_KEY_ENV, base::path_text(path));
    Endpoints e = Endpoints::from_environment();
    EXPECT_TRUE(e.overridden);
    EXPECT_EQ(e.address(2).port, 4002);
    EXPECT_THROW(e.address(3), EndpointError);
    ASSERT_EQ(e.rsa_keys.size(), 1u);
    EXPECT_EQ(e.rsa_keys[0].n, want_n) << "the sandbox key replaces Telegram's";

    base::unset_process_env(DCS_ENV);
    base::unset_process_env(RSA_KEY_ENV);
    Endpoints prod = Endpoints::from_environment();
    EXPECT_FALSE(prod.overridden);
    EXPECT_EQ(prod.dcs.size(), 5u);
    EXPECT_EQ(prod.address(2).port, 443);
    ASSERT_EQ(prod.rsa_keys.size(), 1u);
    EXPECT_EQ(prod.rsa_keys[0].n.size(), 256u);
    std::filesystem::remove(path);
}
