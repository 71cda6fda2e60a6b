// The two-step verification answer: the SRP proof that the user knows the
// password, computed from the parameters of account.getPassword.
#pragma once

#include "mtproto/tl/value.h"

#include <string_view>

namespace telegram {

// `account_password` is an `account.password`; answers an
// `inputCheckPasswordSRP`. Throws std::runtime_error when the account has no
// password or uses an algorithm we do not know, mtproto::ProtocolError when
// the server's numbers fail the protocol's checks.
mtproto::tl::Object password_check_srp(const mtproto::tl::Object& account_password,
                                       std::string_view password);

}  // namespace telegram
