#pragma once

// The fixture of a test that runs the server: a storage folder of its own for each test, and
// after the test the server killed and the folder removed, or kept with the console when the
// test failed.

#include "ZAVE2ESupport.h"
#include "ZAVServerProcess.h"
#include "ZAVTestEvidence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zav {

class ZAVServerTest : public testing::Test {
protected:
    void SetUp() override {
        storage_ = MakeStorageFolder();
        ASSERT_FALSE(storage_.empty());
    }

    void TearDown() override {
        server_.Kill();
        KeepEvidenceOrRemove(storage_, port_, server_.Console());
    }

    std::string storage_;
    uint16_t port_ = 0;
    ZAVServerProcess server_;
};

} // namespace zav
