// Only tests and benchmarks include this: the certificate and key an identity holds.
#pragma once

#include "storage/identity.h"

namespace qv {

struct IdentityAccess {
    static const Certificate& cert(const Identity& identity) { return *identity.cert_; }
};

}  // namespace qv
