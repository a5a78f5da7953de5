// Tables indexed by an enumeration: one entry for each enumerator, in the enumeration's order,
// which the compiler checks, so that the order is written once.
#pragma once

#include <array>
#include <cstddef>

// The number of enumerators of `Index`, whose last enumerator is `count`.
template <typename Index>
constexpr std::size_t count_of = static_cast<std::size_t>(Index::count);

template <typename Index, typename Value>
struct IndexedEntry {
    Index index;
    Value value;
};

template <typename Index, typename Value>
class EnumTable {
public:
    std::array<Value, count_of<Index>> values;

    constexpr const Value& operator[](Index index) const
    {
        return values[static_cast<std::size_t>(index)];
    }
};

namespace enum_table_detail {
// Not constexpr: reached while a table is built, it makes the build fail.
void entry_out_of_order();
}  // namespace enum_table_detail

// The table of `entries`, which name every enumerator of `Index` once, in order.
template <typename Index, typename Value, std::size_t N>
consteval EnumTable<Index, Value> enum_table(const IndexedEntry<Index, Value> (&entries)[N])
{
    static_assert(N == count_of<Index>, "a table has one entry for each enumerator");
    EnumTable<Index, Value> table{};
    for (std::size_t i = 0; i < N; ++i) {
        if (entries[i].index != static_cast<Index>(i)) {
            enum_table_detail::entry_out_of_order();
        }
        table.values[i] = entries[i].value;
    }
    return table;
}
