#pragma once
// The element levels of a tree the framework's XML parser built, counted
// without recursion (text nodes are not elements). A self-closing leaf is a
// level the nesting check does not count, so a tree that passed it has at
// most its bound plus one.
#include <juce_core/juce_core.h>

#include <algorithm>
#include <utility>
#include <vector>

inline int xmlElementLevels(const juce::XmlElement& root)
{
    int deepest = 0;
    std::vector<std::pair<const juce::XmlElement*, int>> pending { { &root, 1 } };
    while (!pending.empty()) {
        const auto [e, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        for (auto* child : e->getChildIterator())
            if (!child->isTextElement())
                pending.emplace_back(child, level + 1);
    }
    return deepest;
}

// Elements of a parsed tree (text nodes are not), their attributes in all
// and the most on one, counted without recursion.
struct XmlNodeCounts {
    std::size_t elements = 0, attributes = 0, mostOnOne = 0;
};

inline XmlNodeCounts xmlNodeCounts(const juce::XmlElement& root)
{
    XmlNodeCounts counts;
    std::vector<const juce::XmlElement*> pending { &root };
    while (!pending.empty()) {
        const auto* e = pending.back();
        pending.pop_back();
        const auto attributes = static_cast<std::size_t>(e->getNumAttributes());
        ++counts.elements;
        counts.attributes += attributes;
        counts.mostOnOne = std::max(counts.mostOnOne, attributes);
        for (auto* child : e->getChildIterator())
            if (!child->isTextElement())
                pending.push_back(child);
    }
    return counts;
}
