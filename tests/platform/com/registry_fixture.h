// Points the registry at fresh files in a temporary folder for each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class TempRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing six X's of the buffer in place and creates the directory,
        // so the template must end in exactly six X's and be passed as a writable buffer.
        std::string base = std::filesystem::temp_directory_path() / "scope-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(base.data()), nullptr);
        dir = base;
        // The user and system subfolders are not created here, so each file stays absent until
        // something writes to it.
        userFile = dir + "/user/registry-user.json";
        systemFile = dir + "/system/registry-system.json";
        ::setenv("SCOPE_REGISTRY_USER", userFile.c_str(), 1);
        ::setenv("SCOPE_REGISTRY_SYSTEM", systemFile.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SCOPE_REGISTRY_USER");
        ::unsetenv("SCOPE_REGISTRY_SYSTEM");
        // The error_code overload keeps a failed removal from throwing in TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir, userFile, systemFile;
};
