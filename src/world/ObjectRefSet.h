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
    //
    // Main thread only: reading the set may finish an insertion.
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

        const_iterator begin() const
        {
            Merge();
            return m_entries.begin();
        }
        const_iterator end() const
        {
            Merge();
            return m_entries.end();
        }
        std::size_t size() const { return m_entries.size(); }
        bool empty() const { return m_entries.empty(); }

        // False when the object is already in the set.
        bool insert(const std::shared_ptr<StreamableObject>& object)
        {
            const bool last = m_entries.empty() || m_entries.back().ref.owner_before(object);
            const bool merged = m_merged == m_entries.size();
            if (last && merged)
            {
                m_entries.push_back(Entry{object, object.get()});
                m_merged = m_entries.size();
                return true;
            }
            if (last || merged)
            {
                // Appended to the unmerged entries, which stay in order.
                if (CountMerged(object) != 0)
                    return false;
                m_entries.push_back(Entry{object, object.get()});
                return true;
            }
            Merge();
            auto at = std::lower_bound(m_entries.begin(), m_entries.end(), object, EntryBefore<std::shared_ptr<StreamableObject>>);
            if (at != m_entries.end() && !object.owner_before(at->ref))
                return false;
            m_entries.insert(at, Entry{object, object.get()});
            m_merged = m_entries.size();
            return true;
        }

        // By identity: a shared or weak reference, expired or not.
        template <class Ref>
        std::size_t erase(const Ref& object)
        {
            Merge();
            auto at = std::lower_bound(m_entries.begin(), m_entries.end(), object, EntryBefore<Ref>);
            if (at == m_entries.end() || object.owner_before(at->ref))
                return 0;
            m_entries.erase(at);
            m_merged = m_entries.size();
            return 1;
        }

        template <class Ref>
        std::size_t count(const Ref& object) const
        {
            Merge();
            return CountMerged(object);
        }

    private:
        template <class Ref>
        static bool EntryBefore(const Entry& entry, const Ref& key)
        {
            return entry.ref.owner_before(key);
        }
        static bool Before(const Entry& a, const Entry& b) { return a.ref.owner_before(b.ref); }

        // The entries past the merged ones came after every entry before
        // them, in identity order, but may belong among the merged ones: a
        // player's stream-ins of a pass come in identity order, and merging
        // them at the next look moves the array once instead of once per
        // entry.
        void Merge() const
        {
            if (m_merged == m_entries.size())
                return;
            std::inplace_merge(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(m_merged),
                m_entries.end(), Before);
            m_merged = m_entries.size();
        }

        template <class Ref>
        std::size_t CountMerged(const Ref& object) const
        {
            const auto last = m_entries.begin() + static_cast<std::ptrdiff_t>(m_merged);
            const auto at = std::lower_bound(m_entries.begin(), last, object, EntryBefore<Ref>);
            return at != last && !object.owner_before(at->ref) ? 1 : 0;
        }

        mutable std::vector<Entry> m_entries;
        // How many entries at the front are in order with each other.
        mutable std::size_t m_merged = 0;
    };
}
