#pragma once

// Failure kinds of the process-identity and code-trust checks. The cases carry
// the names of the relay's failure kinds so that a caller maps them one to one.

namespace Platform {

enum class Failure {
    unsupported, // the process or file is of a kind these checks do not serve
    proof,       // an identity, signature, stamp or peer check did not hold
};

} // namespace Platform
