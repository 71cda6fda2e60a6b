// AES-256-IGE throughput, beside AES-256-CBC encryption through EVP as the
// peer: both chain every block on the previous one, so CBC is what the same
// hardware reaches without IGE's extra XOR and per-block calls.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <span>

#include "mtproto/crypto/aes.h"
#include "mtproto/crypto/random.h"

namespace {

using namespace mtproto::crypto;

// Measures how many bytes per second the project's IGE encryption and decryption handle, with
// OpenSSL's CBC as the yardstick at the same three sizes. The functions share one shape: seeded
// key, IV and data are made outside the timed loop, the buffer is transformed in place, and the
// byte total is reported at the end. Each pass works on the output of the one before, which is
// fine because the length never changes.
void BM_AesIgeEncrypt(benchmark::State& state) {
    SeededRandom rnd(1);
    const Bytes key = rnd.bytes(32);
    const Bytes iv = rnd.bytes(32);
    Bytes data = rnd.bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        aes_ige_encrypt_in_place({reinterpret_cast<std::uint8_t*>(data.data()), data.size()}, key, iv);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_AesIgeDecrypt(benchmark::State& state) {
    SeededRandom rnd(2);
    const Bytes key = rnd.bytes(32);
    // IGE needs two 16-byte blocks of IV, one for the previous ciphertext and one for the previous
    // plaintext, hence 32 bytes where CBC takes 16.
    const Bytes iv = rnd.bytes(32);
    Bytes data = rnd.bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        aes_ige_decrypt_in_place({reinterpret_cast<std::uint8_t*>(data.data()), data.size()}, key, iv);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PeerAesCbcEncrypt(benchmark::State& state) {
    SeededRandom rnd(3);
    const Bytes key = rnd.bytes(32);
    const Bytes iv = rnd.bytes(16);
    Bytes data = rnd.bytes(static_cast<std::size_t>(state.range(0)));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The context is allocated once outside the loop, but key and IV are set on each pass, so key
    // set-up is part of the measured time, as the IGE functions also receive both on each call.
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()));
        // Padding is on by default and would add a block. With it off, and sizes that are
        // multiples of 16, EncryptUpdate writes exactly data.size() bytes and no final call is
        // needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(data.data()), &len,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Sizes must stay multiples of the 16-byte AES block, as 1024, 65536 and 1048576 are.
BENCHMARK(BM_AesIgeEncrypt)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_AesIgeDecrypt)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_PeerAesCbcEncrypt)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
