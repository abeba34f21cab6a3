/*
 * Tests the circular doubly linked intrusive list. A node outside any list links to itself, and an
 * empty list has a null front. The last node is the first node's m_prev, so push_back links a node
 * just before the first. expect_consistent checks every list's links in both directions. Tests
 * with stack or vector nodes pop every node before those nodes go out of scope.
 */
#include "runtime/common/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Deriving from intrusive_list_node<Item> makes m_next and m_prev point at Item, as the tests
// compare them with &a.
struct Item : corvel::intrusive_list_node<Item> {
    explicit Item(int v = 0) : value(v) {}
    int value;
};

std::vector<int> values(const corvel::intrusive_list<Item>& list) {
    std::vector<int> out;
    for (Item* it : list) {
        out.push_back(it->value);
    }
    return out;
}

// Walks the circle both ways: every next's prev points back, and the
// backward walk visits the same nodes.
void expect_consistent(const corvel::intrusive_list<Item>& list) {
    Item* first = list.front();
    if (first == nullptr) {
        return;
    }
    std::vector<Item*> forward;
    Item* n = first;
    // The 1000-step cap stops a chain that never returns to first from looping forever. The ASSERT
    // after the loop then reports it.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(n->m_next->m_prev, n);
        forward.push_back(n);
        n = n->m_next;
        if (n == first) {
            break;
        }
    }
    ASSERT_EQ(n, first) << "the list is not a circle";
    std::vector<Item*> backward;
    // Taking as many steps backward from first->m_prev, inserting each node at the front, rebuilds
    // the forward order when the links agree. For a, b, c it visits c, b, a and gives [a, b, c].
    n = first->m_prev;
    for (size_t i = 0; i < forward.size(); ++i) {
        backward.insert(backward.begin(), n);
        n = n->m_prev;
    }
    EXPECT_EQ(forward, backward);
}

TEST(IntrusiveList, FreshNodeLinksToItselfAndEmptyListIsNull) {
    Item a;
    EXPECT_TRUE(a.single());
    EXPECT_EQ(a.m_next, &a);
    EXPECT_EQ(a.m_prev, &a);
    // A node in no list has nothing to return from remove_from_list.
    EXPECT_EQ(a.remove_from_list(), nullptr);
    corvel::intrusive_list<Item> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.front(), nullptr);
    EXPECT_EQ(list.back(), nullptr);
    EXPECT_EQ(list.pop_front(), nullptr);
    EXPECT_EQ(list.pop_back(), nullptr);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.begin(), list.end());
}

TEST(IntrusiveList, PushBackLinksBeforeTheFirstNode) {
    Item a(1), b(2), c(3);
    corvel::intrusive_list<Item> list;
    list.push_back(&a);
    list.push_back(&b);
    list.push_back(&c);
    EXPECT_EQ(list.front(), &a);
    EXPECT_EQ(a.m_prev, &c);  // the tail is just before the first node
    EXPECT_EQ(c.m_next, &a);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3}));
    expect_consistent(list);
    Item z(0);
    // push_front links z before a, making it the front, while back stays c.
    list.push_front(&z);
    EXPECT_EQ(values(list), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(list.back(), &c);
    expect_consistent(list);
}

// Removing the first, a middle, the last and the only node, from a list of
// `n` nodes: the rest keeps its order and the removed node links to itself.
TEST(IntrusiveList, EraseFromEveryPosition) {
    struct Case {
        int n;
        int erase_index;
        std::vector<int> expected;
    } cases[] = {
        {3, 0, {1, 2}}, {3, 1, {0, 2}}, {3, 2, {0, 1}}, {1, 0, {}}, {2, 1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " erase=" << c.erase_index);
        // The vector is sized once and never grows, so linked nodes are not moved.
        std::vector<Item> items(c.n);
        corvel::intrusive_list<Item> list;
        for (int i = 0; i < c.n; ++i) {
            items[i].value = i;
            list.push_back(&items[i]);
        }
        list.erase(&items[c.erase_index]);
        // The erased node is left linked to itself.
        EXPECT_TRUE(items[c.erase_index].single());
        EXPECT_EQ(values(list), c.expected);
        EXPECT_EQ(list.empty(), c.expected.empty());
        expect_consistent(list);
        // The remaining nodes are unlinked before items is destroyed.
        while (list.pop_front() != nullptr) {
        }
    }
}

TEST(IntrusiveList, PopFrontAndBackDrainInOrder) {
    std::vector<Item> items(4);
    corvel::intrusive_list<Item> list;
    for (int i = 0; i < 4; ++i) {
        items[i].value = i;
        list.push_back(&items[i]);
    }
    EXPECT_EQ(list.pop_back(), &items[3]);
    EXPECT_EQ(list.pop_front(), &items[0]);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2}));
    EXPECT_EQ(list.pop_back(), &items[2]);
    EXPECT_EQ(list.pop_back(), &items[1]);
    EXPECT_TRUE(list.empty());
    for (auto& it : items) {
        EXPECT_TRUE(it.single());
    }
}

TEST(IntrusiveList, SpliceAppendsAnotherList) {
    Item a(1), b(2), c(3), d(4);
    corvel::intrusive_list<Item> x, y, empty;
    x.push_back(&a);
    x.push_back(&b);
    y.push_back(&c);
    y.push_back(&d);
    // Splicing an empty list leaves x as it was.
    x.splice_back(empty);
    EXPECT_EQ(values(x), (std::vector<int>{1, 2}));
    // splice_back moves y's nodes to x's tail and leaves y empty.
    x.splice_back(y);
    EXPECT_TRUE(y.empty());
    EXPECT_EQ(values(x), (std::vector<int>{1, 2, 3, 4}));
    expect_consistent(x);
    // Splicing into an empty list takes all of x's nodes, in order.
    empty.splice_back(x);
    EXPECT_EQ(values(empty), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(x.empty());
    while (empty.pop_front() != nullptr) {
    }
}

TEST(IntrusiveList, DeleteAllFreesEveryNode) {
    // A static local, because the local class Counted can use it without a capture.
    static int s_alive = 0;
    struct Counted : corvel::intrusive_list_node<Counted> {
        Counted() { ++s_alive; }
        ~Counted() { --s_alive; }
    };
    corvel::intrusive_list<Counted> list;
    for (int i = 0; i < 5; ++i) {
        list.push_back(new Counted());
    }
    EXPECT_EQ(s_alive, 5);
    EXPECT_EQ(list.size(), 5u);
    // delete_all must delete every node, so the count returns to 0, and leave the list empty.
    list.delete_all();
    EXPECT_EQ(s_alive, 0);
    EXPECT_TRUE(list.empty());
}

TEST(IntrusiveList, CopiedNodeStartsInNoList) {
    Item a(1), b(2);
    corvel::intrusive_list<Item> list;
    list.push_back(&a);
    list.push_back(&b);
    // Copying a linked node copies no links. The copy starts alone and the list keeps a and b.
    Item copy(a);
    EXPECT_TRUE(copy.single());
    EXPECT_EQ(values(list), (std::vector<int>{1, 2}));
    // a and b are unlinked before they are destroyed.
    list.pop_front();
    list.pop_front();
}

}  // namespace
