/*
 * Checks that an account.password object carries what SRP needs, hands its salts, group numbers
 * and server value to the crypto code, and packs the resulting proof for Telegram.
 */
#include "telegram/password_proof.h"

#include "mtproto/crypto/random.h"
#include "mtproto/crypto/srp.h"

#include <stdexcept>

namespace telegram {

mtproto::tl::Object password_check_srp(const mtproto::tl::Object& account_password,
                                       std::string_view password) {
    // The fields are checked before anything is read from them, so an account without a password,
    // whose answer has no current_algo, ends here with a readable message.
    if (account_password.is_null() || account_password.name() != "account.password" ||
        !account_password.has("current_algo") || !account_password.has("srp_B") ||
        !account_password.has("srp_id")) {
        throw std::runtime_error("Telegram не прислал параметры пароля двухэтапной защиты.");
    }
    const auto& algo = account_password["current_algo"].as_object();
    if (algo.name() != "passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow") {
        throw std::runtime_error("Этот способ двухэтапной защиты Telegram не поддерживается.");
    }
    mtproto::crypto::SrpAlgo srp{algo["salt1"].as_bytes(), algo["salt2"].as_bytes(), algo["g"].as_int(),
                                 algo["p"].as_bytes()};
    auto proof = mtproto::crypto::srp_client_proof(password, srp, account_password["srp_B"].as_bytes(),
                                                   mtproto::crypto::system_random());
    // srp_id goes back unchanged, since it tells Telegram which srp_B this proof was computed
    // against.
    return mtproto::tl::make(
        "inputCheckPasswordSRP",
        {{"srp_id", account_password["srp_id"].as_long()}, {"A", proof.A}, {"M1", proof.M1}});
}

}  // namespace telegram
