#pragma once

#include <stdexcept>
#include <string>

namespace scrivara {

// Failures carry a message written for the user; what() is that message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A caller handed in something unusable (missing file, unsupported suffix, bad setting).
class InvalidArgument : public Error {
public:
    using Error::Error;
};

// A peer did not answer in time.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// A peer answered with data that cannot be used (not JSON, wrong shape).
class InvalidData : public Error {
public:
    using Error::Error;
};

} // namespace scrivara
