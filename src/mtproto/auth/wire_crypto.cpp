/*
 * Converts between keys held as plain byte strings and the crypto library's key objects, leaving
 * all arithmetic and PEM parsing to the latter.
 */
#include "mtproto/auth/wire_crypto.h"

#include "mtproto/crypto/kdf.h"
#include "mtproto/tl/wire.h"

namespace mtproto::wire {

std::int64_t RsaPublicKey::fingerprint() const {
    return to_crypto().fingerprint();
}

crypto::RsaPublicKey RsaPublicKey::to_crypto() const {
    return crypto::RsaPublicKey::from_components(n, e);
}

RsaPublicKey RsaPublicKey::from_pem(std::string_view pem) {
    const auto key = crypto::RsaPublicKey::from_pem(pem);
    return {key.n(), key.e()};
}

// public_ is read from key_, not from the moved-from parameter, so key_ must stay declared first.
RsaPrivateKey::RsaPrivateKey(crypto::RsaPrivateKey key)
    : key_(std::move(key)), public_{key_.public_key().n(), key_.public_key().e()} {}

RsaPrivateKey RsaPrivateKey::from_pem(std::string_view pem) {
    return RsaPrivateKey(crypto::RsaPrivateKey::from_pem(pem));
}

RsaPrivateKey RsaPrivateKey::generate(int bits) {
    return RsaPrivateKey(crypto::RsaPrivateKey::generate(bits));
}

// Goes through the TL writer to give the id the byte order it has in a message.
Bytes auth_key_id_bytes(std::string_view auth_key) {
    tl::Writer w;
    w.i64(crypto::auth_key_id(auth_key));
    return w.take();
}

}  // namespace mtproto::wire
