#pragma once

#include "shared/BlockPool.h"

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
    // Main thread only: reading the set may finish an insertion or erasure.
    class ObjectRefSet
    {
    public:
        struct Entry
        {
            std::weak_ptr<StreamableObject> ref;
            // Null in an entry erased since the set was last walked.
            StreamableObject* object = nullptr;

            std::shared_ptr<StreamableObject> lock() const { return ref.lock(); }
            bool expired() const { return ref.expired(); }
            // The object, or null when it no longer exists; takes no
            // reference, so the object must not go while it is used.
            StreamableObject* get() const { return ref.expired() ? nullptr : object; }
        };
        // From the pool: a first pass over a crowd fills millions of entries.
        using Entries = std::vector<Entry, shared::PoolAllocator<Entry>>;
        using const_iterator = Entries::const_iterator;

        const_iterator begin() const
        {
            Tidy();
            return m_entries.begin();
        }
        const_iterator end() const
        {
            Tidy();
            return m_entries.end();
        }
        std::size_t size() const
        {
            Merge();
            return m_entries.size() - m_erased;
        }
        bool empty() const { return size() == 0; }

        // False when the object is already in the set.
        bool insert(const std::shared_ptr<StreamableObject>& object) { return insert(Entry{object, object.get()}); }

        // The same for the entry of an object that exists, as another set
        // holds it.
        bool insert(Entry entry)
        {
            const bool last = m_entries.empty() || m_entries.back().ref.owner_before(entry.ref);
            const bool merged = m_merged == m_entries.size();
            if (last && merged)
            {
                m_entries.push_back(std::move(entry));
                m_merged = m_entries.size();
                return true;
            }
            if ((last && m_tailInOrder) || merged)
            {
                // Appended to the unmerged entries, which stay in order.
                if (CountMerged(entry.ref) != 0)
                    return false;
                if (merged)
                    m_tailInOrder = true;
                m_entries.push_back(std::move(entry));
                return true;
            }
            Merge();
            auto at = std::lower_bound(m_entries.begin(), m_entries.end(), entry.ref, EntryBefore<std::weak_ptr<StreamableObject>>);
            if (at != m_entries.end() && !entry.ref.owner_before(at->ref))
            {
                if (at->object)
                    return false;
                at->object = entry.object;
                --m_erased;
                return true;
            }
            m_entries.insert(at, std::move(entry));
            m_merged = m_entries.size();
            return true;
        }

        // Inserts without looking for the object first, in any order: the
        // set sorts what was added and drops what it already held when it is
        // next read. An object gains hundreds of viewers in one pass, in the
        // order of the viewers' ids, not of their identity.
        void add(const std::shared_ptr<StreamableObject>& object) { add(Entry{object, object.get()}); }

        // The same for the entry of an object that exists, as another set
        // holds it.
        void add(Entry entry)
        {
            const bool last = m_entries.empty() || m_entries.back().ref.owner_before(entry.ref);
            const bool merged = m_merged == m_entries.size();
            m_entries.push_back(std::move(entry));
            if (last && merged)
            {
                m_merged = m_entries.size();
                return;
            }
            if (merged)
                m_tailInOrder = true;
            else if (!last)
                m_tailInOrder = false;
            m_repeatsPossible = true;
        }

        // Room for this many entries beyond those held, so a pass that adds
        // hundreds moves the array once; growth stays geometric, as passes
        // that add a few would otherwise move it every time.
        void reserve_more(std::size_t count)
        {
            const std::size_t needed = m_entries.size() + count;
            if (needed > m_entries.capacity())
                m_entries.reserve(std::max(needed, 2 * m_entries.capacity()));
        }

        // The entry the next add or in-order insert reads, for a caller that
        // asks for its memory ahead of them; null when there is none.
        const void* back_address() const { return m_entries.empty() ? nullptr : &m_entries.back(); }

        // By identity: a shared or weak reference, expired or not. The entry
        // is only marked: a pass takes hundreds of viewers from an object, and
        // the array closes its gaps once, at the next walk.
        template <class Ref>
        std::size_t erase(const Ref& object)
        {
            Merge();
            auto at = std::lower_bound(m_entries.begin(), m_entries.end(), object, EntryBefore<Ref>);
            if (at == m_entries.end() || object.owner_before(at->ref) || !at->object)
                return 0;
            at->object = nullptr;
            ++m_erased;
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
        static bool Same(const Entry& a, const Entry& b) { return !a.ref.owner_before(b.ref) && !b.ref.owner_before(a.ref); }

        // Merges, then closes the gaps of erased entries.
        void Tidy() const
        {
            Merge();
            CloseGaps();
        }

        void CloseGaps() const
        {
            if (m_erased == 0)
                return;
            m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [](const Entry& entry) { return !entry.object; }),
                m_entries.end());
            m_merged = m_entries.size();
            m_erased = 0;
        }

        // The entries past the merged ones came after every entry before
        // them, but may belong among the merged ones: a player's stream-ins
        // of a pass come in identity order, and merging them at the next look
        // moves the array once instead of once per entry. Entries added out of
        // order are sorted first.
        void Merge() const
        {
            if (m_merged == m_entries.size())
                return;
            // Erasing merges first, so every erased entry lies among the
            // merged ones.
            const std::size_t tail = m_entries.size() - m_merged;
            CloseGaps();
            m_merged = m_entries.size() - tail;
            const auto middle = m_entries.begin() + static_cast<std::ptrdiff_t>(m_merged);
            if (!m_tailInOrder)
                std::sort(middle, m_entries.end(), Before);
            std::inplace_merge(m_entries.begin(), middle, m_entries.end(), Before);
            if (m_repeatsPossible)
                m_entries.erase(std::unique(m_entries.begin(), m_entries.end(), Same), m_entries.end());
            m_merged = m_entries.size();
            m_tailInOrder = true;
            m_repeatsPossible = false;
        }

        template <class Ref>
        std::size_t CountMerged(const Ref& object) const
        {
            const auto last = m_entries.begin() + static_cast<std::ptrdiff_t>(m_merged);
            const auto at = std::lower_bound(m_entries.begin(), last, object, EntryBefore<Ref>);
            return at != last && !object.owner_before(at->ref) && at->object ? 1 : 0;
        }

        mutable Entries m_entries;
        // How many entries at the front are in order with each other; the
        // erased ones lie among them.
        mutable std::size_t m_merged = 0;
        mutable std::size_t m_erased = 0;
        // Whether the entries past the merged ones are in order, and whether
        // one of them may repeat an entry.
        mutable bool m_tailInOrder = true;
        mutable bool m_repeatsPossible = false;
    };
}
