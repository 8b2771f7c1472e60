#include "platform/hardware/PciDisplay.h"

// libpci's header declares C functions without saying so.
extern "C" {
#include <pci/pci.h>
}

#include <csetjmp>
#include <cstdarg>
#include <mutex>
#include <system_error>

namespace tw::platform {

namespace {

// libpci reports fatal errors (an unreadable device directory, a missing mandatory file) through a
// callback that must not return; the default one exits the process. Ours jumps back to the scan.
thread_local std::jmp_buf* t_errorJump = nullptr;

// The GNU spelling: libpci's handler type carries noreturn, and clang only matches it with this form.
__attribute__((noreturn)) void onPciError(char*, ...) {
    std::longjmp(*t_errorJump, 1);
}

void onPciMessage(char*, ...) {}

struct Found {
    bool any = false;
    unsigned domain = 0, bus = 0, dev = 0, func = 0;
    unsigned vendor = 0, device = 0;
    char name[256] = {};
};

bool before(const pci_dev* d, const Found& f) {
    if (!f.any) return true;
    unsigned dom = static_cast<unsigned>(d->domain);
    if (dom != f.domain) return dom < f.domain;
    if (d->bus != f.bus) return d->bus < f.bus;
    if (d->dev != f.dev) return d->dev < f.dev;
    return d->func < f.func;
}

// Only plain C objects live in this frame, so leaving it by longjmp skips no destructor.
bool scan(pci_access* access, Found& found) {
    std::jmp_buf jump;
    t_errorJump = &jump;
    if (setjmp(jump) != 0) {
        t_errorJump = nullptr;
        return false;
    }
    pci_init(access);
    // Names come from the local database (and hwdb when allowed), never from the network or its cache.
    access->id_lookup_mode = 0;
    pci_scan_bus(access);
    for (pci_dev* d = access->devices; d; d = d->next) {
        pci_fill_info(d, PCI_FILL_IDENT | PCI_FILL_CLASS);
        if ((d->device_class >> 8) != PCI_BASE_CLASS_DISPLAY) continue;
        if (!before(d, found)) continue;
        found.any = true;
        found.domain = static_cast<unsigned>(d->domain);
        found.bus = d->bus;
        found.dev = d->dev;
        found.func = d->func;
        found.vendor = d->vendor_id;
        found.device = d->device_id;
    }
    if (found.any) {
        char* name = pci_lookup_name(access, found.name, sizeof found.name, PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE,
                                     found.vendor, found.device);
        if (!name) found.name[0] = 0;
    }
    t_errorJump = nullptr;
    return true;
}

} // namespace

std::optional<std::string> firstDisplayDeviceName(const PciLookup& lookup) {
    std::error_code ec;
    if (!std::filesystem::is_directory(lookup.sysBusPci / "devices", ec)) return std::nullopt;

    // libpci keeps a little process-wide state (hwdb handle, name cache); one scan at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);

    pci_access* access = pci_alloc();
    if (!access) return std::nullopt;
    access->method = PCI_ACCESS_SYS_BUS_PCI;
    access->error = onPciError;
    access->warning = onPciMessage;
    access->debug = onPciMessage;
    std::string sysfsPath = lookup.sysBusPci.string();
    std::string idsPath = lookup.idsFile ? lookup.idsFile->string() : std::string();
    std::string noHwdb = "1";
    pci_set_param(access, const_cast<char*>("sysfs.path"), sysfsPath.data());
    if (!lookup.useHardwareDatabase) pci_set_param(access, const_cast<char*>("hwdb.disable"), noHwdb.data());
    if (lookup.idsFile) pci_set_name_list_path(access, idsPath.data(), 0);

    Found found;
    bool ok = scan(access, found);
    pci_cleanup(access);
    if (!ok || !found.any || found.name[0] == 0) return std::nullopt;
    return std::string(found.name);
}

} // namespace tw::platform
