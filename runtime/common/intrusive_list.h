// Intrusive circular doubly linked list: the links live in the element, so
// linking and unlinking never allocate and an element can leave its list in
// O(1) knowing nothing but itself. Not synchronised.
//
// A list is a pointer to its first node (null when empty); the nodes form a
// circle, so the last node is first->m_prev. A node in no list links to
// itself.
#pragma once

#include <stddef.h>

namespace corvel {

template <typename T>
struct intrusive_list_node {
    T* m_prev;
    T* m_next;

    intrusive_list_node() : m_prev(self_unconstructed()), m_next(self_unconstructed()) {}
    // A copy is a new element: it starts in no list.
    intrusive_list_node(const intrusive_list_node&) : intrusive_list_node() {}
    intrusive_list_node& operator=(const intrusive_list_node&) { return *this; }

    T* self() { return static_cast<T*>(this); }
    // The same address while T's constructor has not run yet: the cast only
    // adjusts the pointer, but the vptr check of UBSan would take the
    // not-yet-built object for one of another type.
    __attribute__((no_sanitize("vptr"))) T* self_unconstructed() { return static_cast<T*>(this); }
    bool single() const { return m_next == static_cast<const T*>(this); }

    // Links `node` (in no list) just before / after this one.
    void insert_before(T* node) {
        node->m_prev = m_prev;
        node->m_next = self();
        m_prev->m_next = node;
        m_prev = node;
    }
    void insert_after(T* node) {
        node->m_next = m_next;
        node->m_prev = self();
        m_next->m_prev = node;
        m_next = node;
    }
    // Unlinks this node; returns its former successor, or null when it was
    // alone.
    T* remove_from_list() {
        if (single()) {
            return nullptr;
        }
        T* next = m_next;
        m_prev->m_next = m_next;
        m_next->m_prev = m_prev;
        m_prev = m_next = self();
        return next;
    }
};

template <typename T>
class intrusive_list {
public:
    intrusive_list() = default;
    intrusive_list(const intrusive_list&) = delete;
    intrusive_list& operator=(const intrusive_list&) = delete;
    intrusive_list(intrusive_list&& other) : m_node(other.m_node) { other.m_node = nullptr; }

    bool empty() const { return m_node == nullptr; }
    T* front() const { return m_node; }
    T* back() const { return m_node ? m_node->m_prev : nullptr; }

    // At the tail: just before the first node.
    void push_back(T* node) {
        if (m_node == nullptr) {
            m_node = node;
        } else {
            m_node->insert_before(node);
        }
    }
    void push_front(T* node) {
        push_back(node);
        m_node = node;
    }
    T* pop_front() {
        T* node = m_node;
        if (node != nullptr) {
            m_node = node->remove_from_list();
        }
        return node;
    }
    T* pop_back() {
        if (m_node == nullptr) {
            return nullptr;
        }
        T* node = m_node->m_prev;
        T* next = node->remove_from_list();
        if (node == m_node) {
            m_node = next;
        }
        return node;
    }
    // Unlinks `node`, which must be in this list.
    void erase(T* node) {
        T* next = node->remove_from_list();
        if (node == m_node) {
            m_node = next;
        }
    }
    // Moves every node of `other` to the tail of this list.
    void splice_back(intrusive_list& other) {
        T* first = other.m_node;
        if (first == nullptr) {
            return;
        }
        other.m_node = nullptr;
        if (m_node == nullptr) {
            m_node = first;
            return;
        }
        T* last = m_node->m_prev;
        T* other_last = first->m_prev;
        last->m_next = first;
        first->m_prev = last;
        other_last->m_next = m_node;
        m_node->m_prev = other_last;
    }
    size_t size() const {
        size_t n = 0;
        for (auto it = begin(); it != end(); ++it) {
            ++n;
        }
        return n;
    }
    // Unlinks every node and deletes it.
    void delete_all() {
        while (T* node = pop_front()) {
            delete node;
        }
    }

    class iterator {
    public:
        iterator(T* node, T* first) : m_node(node), m_first(first) {}
        T* operator*() const { return m_node; }
        T* operator->() const { return m_node; }
        iterator& operator++() {
            m_node = m_node->m_next == m_first ? nullptr : m_node->m_next;
            return *this;
        }
        bool operator==(const iterator& o) const { return m_node == o.m_node; }
        bool operator!=(const iterator& o) const { return m_node != o.m_node; }

    private:
        T* m_node;
        T* m_first;
    };
    // Do not unlink the current node while iterating; use pop_front instead.
    iterator begin() const { return iterator(m_node, m_node); }
    iterator end() const { return iterator(nullptr, m_node); }

private:
    T* m_node = nullptr;
};

}  // namespace corvel
