#pragma once

// The allowed cache: every address that the block check found harmless, so that later flows to it skip
// all checks until a reload empties the cache.

#include "shared/BlockedClass.h"

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tw {

class AllowedCacheService {
public:
    /// Caches the record under the address (insert or replace).
    void insert(const std::string& ip, std::shared_ptr<AllowedClass> record);
    bool contains(const std::string& ip) const;
    std::shared_ptr<AllowedClass> find(const std::string& ip) const;

    /// Replaces the cache by an empty one (the reload paths).
    void removeAll();

    std::size_t count() const;

private:
    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<AllowedClass>> m_allowedMap;
};

} // namespace tw
