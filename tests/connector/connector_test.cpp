/*
 * Tests the connector's helper rules: the Python minor-version check and its message, which object
 * keys are accepted, the error text built from a failed object, and the default operations of the
 * IDataObject base class.
 */
#include "connector/connector.h"

#include <gtest/gtest.h>

#include "connector/object.h"
#include "support/log_capture.h"

// "3.8" must not be followed by another digit: "3.80.1" fails, while "3.8", "3.8+" and "3.8.18 …"
// pass. An empty string fails.
TEST(VersionCheck, OnlyTheBuiltMinorVersionPasses) {
    struct Case {
        const char* runtime;
        bool ok;
    } cases[] = {
        {"3.8.18 (default, Jan 1 2024, 00:00:00) [GCC 12.2.0]", true},
        {"3.8", true},
        {"3.8+", true},
        {"3.80.1 (default)", false},
        {"3.9.18 (default)", false},
        {"3.1", false},
        {"2.7.18", false},
        {"", false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(python_version_compatible("3.8", c.runtime), c.ok) << c.runtime;
    }
    EXPECT_EQ(python_version_mismatch_text("3.8", "3.9.1"),
              "Python version mismatch: module was compiled for Python 3.8, but the interpreter "
              "version is incompatible: 3.9.1.");
}

TEST(ObjectKey, AcceptsSchemeOrAbsolutePath) {
    struct Case {
        const char* key;
        bool ok;
    } cases[] = {
        {"vxs://a", true}, {"/a", true},          {"vxs://bucket/key", true}, {"", false},
        {"vxs:/", false},  {"bucket/key", false}, {"vxs:/a", false},          {"VXS://a/b", false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(valid_object_key(c.key), c.ok) << c.key;
    }
    EXPECT_EQ(invalid_key_text("x"), "invalid vxs key: x, should start with 'vxs://' or '/'");
}

// A size of -2 carries errno 2, and the text adds its strerror text and the label as msg. An
// object that has not failed gives errno 0 and an empty msg. object_failed looks only at the low
// 32 bits, and those bits of -(1 << 32) are zero.
TEST(ObjectErrorText, CarriesNumberTextAndMessageOfFailedObjects) {
    IDataObject failed("k", -2, "gone");
    EXPECT_EQ(object_error_text("read failed, errno=", failed),
              "read failed, errno=2(No such file or directory), msg=gone");
    IDataObject fine("k", 10, "label");
    EXPECT_EQ(object_error_text("close failed, errno=", fine),
              "close failed, errno=0(Success), msg=");
    EXPECT_FALSE(object_failed(-(1LL << 32))) << "only the low 32 bits carry the error";
    EXPECT_TRUE(object_failed(-5));
}

// With size 10, SEEK_END -5 gives 5, then SEEK_CUR +3 gives 8. An unknown whence (3) returns -1
// with EINVAL and leaves the position at 100. The base read() returns null with ENOSYS, the other
// I/O calls return -1, and copy() returns the object itself.
TEST(DataObjectBase, SeekAndDefaultOperations) {
    IDataObject obj("k", 10, "");
    EXPECT_EQ(obj.seek(-5, SEEK_END), 5);
    EXPECT_EQ(obj.seek(3, SEEK_CUR), 8);
    EXPECT_EQ(obj.seek(100, SEEK_SET), 100) << "the position is not clamped";
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(obj.seek(0, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(obj.tell(), 100);
    EXPECT_TRUE(cap.contains("invalid whence value"));
    char b[4];
    EXPECT_EQ(obj.read(1), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(obj.readinto(b, 4), -1);
    EXPECT_EQ(obj.write(b, 4), -1);
    EXPECT_EQ(obj.flush(), -1);
    EXPECT_EQ(obj.close(), -1);
    EXPECT_EQ(obj.copy(), &obj);
}
