#pragma once

namespace Korvel::Infra {

// Takes node out of the doubly linked list that starts at head and clears its
// links, so that unlinking it twice, or a node never linked, changes nothing.
// The caller holds whatever lock guards the list.
template <class Node>
void unlinkNode(Node*& head, Node* node)
{
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else if (head == node) {
        head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    node->prev = nullptr;
    node->next = nullptr;
}

} // namespace Korvel::Infra
