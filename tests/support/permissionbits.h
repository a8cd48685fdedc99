#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// For the lifetime of the object the calling thread is held to the
// permission bits of files even when it runs as root: the superuser's
// override of them is dropped from the thread's effective capabilities and
// given back afterwards. A file or folder made read-only then refuses writes
// as it does for a clerk's account. For any other user it changes nothing.
// Programs the thread starts get their capabilities anew.
class PermissionBitsHold
{
public:
    PermissionBitsHold()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        header = {_LINUX_CAPABILITY_VERSION_3, 0};
        m_ok = ::syscall(SYS_capset, &header, lowered) == 0;
    }
    ~PermissionBitsHold()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (m_ok)
            ::syscall(SYS_capset, &header, m_saved);
    }
    PermissionBitsHold(const PermissionBitsHold&) = delete;
    PermissionBitsHold& operator=(const PermissionBitsHold&) = delete;
    bool ok() const { return m_ok; }

private:
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};
