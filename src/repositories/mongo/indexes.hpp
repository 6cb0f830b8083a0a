#pragma once
// The indexes the record reads rely on, created at start-up.
#include "domain/error.hpp"

namespace mongo {

// Creates each of the indexes that is missing (an existing one with the same name and keys is
// left as it is, so a restart changes nothing); the first failure is the answer, after trying the rest.
Status CreateListIndexes();

}  // namespace mongo
