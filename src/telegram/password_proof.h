// The two-step verification answer: the SRP proof that the user knows the
// password, computed from the parameters of account.getPassword.
#pragma once

#include "mtproto/tl/value.h"

#include <string>
#include <string_view>

namespace telegram {

// `account_password` is an `account.password`; answers an
// `inputCheckPasswordSRP`. Throws std::runtime_error when the account has no
// password or its algorithm or parameters are not acceptable.
mtproto::tl::Object password_check_srp(const mtproto::tl::Object& account_password, std::string_view password);

}  // namespace telegram

namespace telegram {

// The proof itself, for a given client secret `a` (256 bytes); all numbers
// big-endian bytes. A and M1 as they go on the wire.
struct SrpAnswer {
    std::string A;
    std::string M1;
};
SrpAnswer srp_answer(std::string_view password, std::string_view salt1, std::string_view salt2, int g,
                     std::string_view p, std::string_view srp_B, std::string_view a);

}  // namespace telegram
