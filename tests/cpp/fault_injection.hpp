// Real failures of system and library calls for tests. The test binary's own
// close() and libcrypto digest calls (fault_injection.cpp) stand in front of
// the C library's and libcrypto's for every call the code under test makes,
// and pass each on unchanged unless a fault is armed.
#pragma once

#include <string>

// While armed, closing a descriptor of a file whose path ends with `suffix`
// closes it and then reports `error`, as NFS or a full quota can report a
// write failure only at close().
class FailingClose {
public:
    FailingClose(std::string suffix, int error);
    ~FailingClose();
    FailingClose(const FailingClose&) = delete;
    FailingClose& operator=(const FailingClose&) = delete;

    // How many closes failed so far.
    int failed() const;
};

// While armed, the libcrypto digest call named (EVP_DigestInit_ex,
// EVP_DigestUpdate or EVP_DigestFinal_ex) reports failure (0) without doing
// anything.
class FailingDigest {
public:
    explicit FailingDigest(std::string call);
    ~FailingDigest();
    FailingDigest(const FailingDigest&) = delete;
    FailingDigest& operator=(const FailingDigest&) = delete;
};
