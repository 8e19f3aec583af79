#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace vesk::entities
{
    class StreamableObject;

    // A set of weak references to streamable objects, ordered by the identity
    // of the object like a set under owner_less, so an entry can be found and
    // erased after its object is gone. The entries lie in one sorted array,
    // each with the object's address beside its reference: the streaming and
    // update passes walk these sets for every player, and an array walks far
    // faster than a tree of scattered nodes, without a reference count
    // touched per entry. The address is used only while the reference has
    // not expired.
    class ObjectRefSet
    {
    public:
        struct Entry
        {
            std::weak_ptr<StreamableObject> ref;
            StreamableObject* object = nullptr;

            std::shared_ptr<StreamableObject> lock() const { return ref.lock(); }
            bool expired() const { return ref.expired(); }
            // The object, or null when it no longer exists; takes no
            // reference, so the object must not go while it is used.
            StreamableObject* get() const { return ref.expired() ? nullptr : object; }
        };
        using const_iterator = std::vector<Entry>::const_iterator;

        const_iterator begin() const { return m_entries.begin(); }
        const_iterator end() const { return m_entries.end(); }
        std::size_t size() const { return m_entries.size(); }
        bool empty() const { return m_entries.empty(); }
        void clear() { m_entries.clear(); }

        // False when the object is already in the set.
        bool insert(const std::shared_ptr<StreamableObject>& object)
        {
            // Entries often arrive in identity order: the end is tried first.
            if (m_entries.empty() || m_entries.back().ref.owner_before(object))
            {
                m_entries.push_back(Entry{object, object.get()});
                return true;
            }
            auto at = LowerBound(object);
            if (at != m_entries.end() && !object.owner_before(at->ref))
                return false;
            m_entries.insert(at, Entry{object, object.get()});
            return true;
        }

        // By identity: a shared or weak reference, expired or not.
        template <class Ref>
        std::size_t erase(const Ref& object)
        {
            auto at = LowerBound(object);
            if (at == m_entries.end() || object.owner_before(at->ref))
                return 0;
            m_entries.erase(at);
            return 1;
        }

        template <class Ref>
        std::size_t count(const Ref& object) const
        {
            auto at = LowerBound(object);
            return at != m_entries.end() && !object.owner_before(at->ref) ? 1 : 0;
        }

    private:
        template <class Ref>
        std::vector<Entry>::const_iterator LowerBound(const Ref& object) const
        {
            return std::lower_bound(m_entries.begin(), m_entries.end(), object,
                [](const Entry& entry, const Ref& key) { return entry.ref.owner_before(key); });
        }
        template <class Ref>
        std::vector<Entry>::iterator LowerBound(const Ref& object)
        {
            const auto& self = *this;
            return m_entries.begin() + (self.LowerBound(object) - m_entries.cbegin());
        }

        std::vector<Entry> m_entries;
    };
}
