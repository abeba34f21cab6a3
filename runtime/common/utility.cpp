#include "runtime/common/utility.h"

#include <errno.h>
#include <sys/utsname.h>

#include "runtime/common/alog.h"

namespace corvel {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Numeric order of two digit strings of any length: longer (after leading
// zeros) is greater, then the first differing digit decides.
int compare_number(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a[0] == '0') {
        a.remove_prefix(1);
    }
    while (b.size() > 1 && b[0] == '0') {
        b.remove_prefix(1);
    }
    if (a.size() != b.size()) {
        return a.size() > b.size() ? 1 : -1;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] - b[i];
        }
    }
    return 0;
}

// Splits off the component before the next "." (the whole rest when none).
std::string_view next_component(std::string_view& rest) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return part;
}

}  // namespace

int kernel_version_compare(std::string_view release, std::string_view version, int& result) {
    release = release.substr(0, release.find('-'));
    std::string_view r = release;
    std::string_view v = version;
    // An empty text or a trailing "." leaves an empty component, which is
    // rejected like any other non-number.
    bool r_more = true;
    bool v_more = true;
    while (r_more && v_more) {
        r_more = r.find('.') != std::string_view::npos;
        v_more = v.find('.') != std::string_view::npos;
        std::string_view rc = next_component(r);
        std::string_view vc = next_component(v);
        if (!all_digits(rc) || !all_digits(vc)) {
            LOG_ERRNO_RETURN(EINVAL, -1, "Unable to detect kernel version, ", ERRNO(EINVAL), " ",
                             VALUE(release), VALUE(version));
        }
        int c = compare_number(rc, vc);
        if (c != 0) {
            result = c;
            return 0;
        }
    }
    // All common components are equal: the side with components left is
    // newer, by the length of what is left (its "." included).
    int r_left = r_more ? static_cast<int>(r.size()) + 1 : 0;
    int v_left = v_more ? static_cast<int>(v.size()) + 1 : 0;
    result = r_left - v_left;
    return 0;
}

int kernel_version_compare(std::string_view version, int& result) {
    struct utsname uts;
    if (::uname(&uts) != 0) {
        int e = errno;
        LOG_ERRNO_RETURN(e, -1, "Unable to detect kernel version, ", ERRNO(e));
    }
    return kernel_version_compare(std::string_view(uts.release), version, result);
}

}  // namespace corvel
