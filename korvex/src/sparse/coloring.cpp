// Greedy colourings in smallest-last order: vertices are coloured in the reverse of the order in
// which repeatedly removing a vertex of least remaining degree takes them, which keeps the number
// of colours near the graph's degeneracy + 1 and is exact on bands, stars and blocks.
#include "sparse/coloring.h"

#include <algorithm>
#include <cstddef>

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

/// Vertices of the graph (given by its adjacency rows) in smallest-last order.
std::vector<int> smallest_last_order(const RowPattern& graph) {
    const int n = graph.rows;
    std::vector<int> degree(n), next(n, -1), previous(n, -1);
    int max_degree = 0;
    for (int v = 0; v < n; ++v) {
        degree[v] = static_cast<int>(graph.start[v + 1] - graph.start[v]);
        max_degree = std::max(max_degree, degree[v]);
    }
    // Doubly linked lists of the remaining vertices by remaining degree.
    std::vector<int> head(static_cast<std::size_t>(max_degree) + 1, -1);
    auto link = [&](int v) {
        previous[v] = -1;
        next[v] = head[degree[v]];
        if (next[v] >= 0) previous[next[v]] = v;
        head[degree[v]] = v;
    };
    auto unlink = [&](int v) {
        if (previous[v] >= 0) {
            next[previous[v]] = next[v];
        } else {
            head[degree[v]] = next[v];
        }
        if (next[v] >= 0) previous[next[v]] = previous[v];
    };
    // Linked in descending order, so that ties are taken in ascending vertex order.
    for (int v = n - 1; v >= 0; --v) link(v);
    std::vector<char> removed(n, 0);
    std::vector<int> order(n);
    int lowest = 0;
    for (int step = 0; step < n; ++step) {
        while (head[lowest] < 0) ++lowest;
        const int v = head[lowest];
        unlink(v);
        removed[v] = 1;
        order[n - 1 - step] = v;
        for (std::size_t e = graph.start[v]; e < graph.start[v + 1]; ++e) {
            const int w = graph.columns[e];
            if (removed[w]) continue;
            unlink(w);
            --degree[w];
            link(w);
            lowest = std::min(lowest, degree[w]);
        }
    }
    return order;
}

/// The least colour c with forbidden[c] != stamp, growing forbidden as needed.
int least_allowed(std::vector<int>& forbidden, int stamp) {
    int c = 0;
    while (c < static_cast<int>(forbidden.size()) && forbidden[c] == stamp) ++c;
    if (c == static_cast<int>(forbidden.size())) forbidden.push_back(-1);
    return c;
}

/// Greedy colouring of a graph in smallest-last order: adjacent vertices differ.
Coloring distance_one_coloring(const RowPattern& graph) {
    Coloring coloring{std::vector<int>(graph.rows, -1), 0};
    std::vector<int> forbidden;
    for (const int v : smallest_last_order(graph)) {
        for (std::size_t e = graph.start[v]; e < graph.start[v + 1]; ++e) {
            const int w = graph.columns[e];
            if (coloring.color[w] >= 0) forbidden[coloring.color[w]] = v;
        }
        coloring.color[v] = least_allowed(forbidden, v);
        coloring.count = std::max(coloring.count, coloring.color[v] + 1);
    }
    return coloring;
}

/// The column intersection graph: columns are adjacent where they share a row.
RowPattern column_graph(const RowPattern& pattern) {
    const RowPattern by_column = transposed(pattern);
    RowPattern graph;
    graph.rows = graph.cols = pattern.cols;
    graph.start.assign(static_cast<std::size_t>(pattern.cols) + 1, 0);
    std::vector<int> seen(pattern.cols, -1);
    for (int v = 0; v < pattern.cols; ++v) {
        seen[v] = v;
        const std::size_t first = graph.columns.size();
        for (std::size_t e = by_column.start[v]; e < by_column.start[v + 1]; ++e) {
            const int row = by_column.columns[e];
            for (std::size_t f = pattern.start[row]; f < pattern.start[row + 1]; ++f) {
                const int w = pattern.columns[f];
                if (seen[w] != v) {
                    seen[w] = v;
                    graph.columns.push_back(w);
                }
            }
        }
        std::sort(graph.columns.begin() + static_cast<std::ptrdiff_t>(first), graph.columns.end());
        graph.start[v + 1] = graph.columns.size();
    }
    return graph;
}

}  // namespace

Coloring column_coloring(const RowPattern& pattern) {
    // Without entries there is nothing to evaluate: no colour at all.
    if (pattern.nonzeros() == 0) return {std::vector<int>(pattern.cols, 0), 0};
    return distance_one_coloring(column_graph(pattern));
}

RowPattern adjacency(const RowPattern& lower) {
    RowPattern graph;
    graph.rows = graph.cols = lower.rows;
    std::vector<std::size_t> count(static_cast<std::size_t>(lower.rows) + 1, 0);
    for (int i = 0; i < lower.rows; ++i) {
        for (std::size_t e = lower.start[i]; e < lower.start[i + 1]; ++e) {
            const int j = lower.columns[e];
            if (j == i) continue;
            ++count[i + 1];
            ++count[j + 1];
        }
    }
    for (int i = 0; i < lower.rows; ++i) count[i + 1] += count[i];
    graph.start = count;
    graph.columns.resize(count.back());
    // Rows come out sorted: each first gets its smaller neighbours, from its own row of lower, then
    // its larger ones, from the later rows in ascending order.
    std::vector<std::size_t> cursor(count.begin(), count.end() - 1);
    for (int i = 0; i < lower.rows; ++i) {
        for (std::size_t e = lower.start[i]; e < lower.start[i + 1]; ++e) {
            const int j = lower.columns[e];
            if (j != i) graph.columns[cursor[i]++] = j;
        }
    }
    for (int i = 0; i < lower.rows; ++i) {
        for (std::size_t e = lower.start[i]; e < lower.start[i + 1]; ++e) {
            const int j = lower.columns[e];
            if (j != i) graph.columns[cursor[j]++] = i;
        }
    }
    return graph;
}

Coloring star_coloring(const RowPattern& lower) {
    if (lower.nonzeros() == 0) return {std::vector<int>(lower.rows, 0), 0};
    const RowPattern graph = adjacency(lower);
    Coloring coloring{std::vector<int>(graph.rows, -1), 0};
    const std::vector<int>& color = coloring.color;
    std::vector<int> forbidden;
    // Colours among the coloured neighbours of the vertex being coloured, counted per colour.
    std::vector<int> counted_for, neighbours_with;
    auto neighbours = [&](int v) {
        return std::make_pair(
            graph.columns.begin() + static_cast<std::ptrdiff_t>(graph.start[v]),
            graph.columns.begin() + static_cast<std::ptrdiff_t>(graph.start[v + 1]));
    };
    for (const int v : smallest_last_order(graph)) {
        const auto [first, last] = neighbours(v);
        if (static_cast<int>(counted_for.size()) < coloring.count + 1) {
            counted_for.resize(coloring.count + 1, -1);
            neighbours_with.resize(coloring.count + 1, 0);
        }
        for (auto w = first; w != last; ++w) {
            const int c = color[*w];
            if (c < 0) continue;
            forbidden[c] = v;
            if (counted_for[c] != v) {
                counted_for[c] = v;
                neighbours_with[c] = 0;
            }
            ++neighbours_with[c];
        }
        for (auto w = first; w != last; ++w) {
            const int d = color[*w];
            if (d < 0) continue;
            const auto [x_first, x_last] = neighbours(*w);
            for (auto x = x_first; x != x_last; ++x) {
                if (*x == v || color[*x] < 0) continue;
                if (neighbours_with[d] > 1) {
                    // v - w ... with another neighbour of v coloured d: v may not take the colour
                    // of x, or (other) - v - w - x would use two colours.
                    forbidden[color[*x]] = v;
                    continue;
                }
                // v - w - x - y with y coloured d, as w is: v may not take the colour of x.
                const auto [y_first, y_last] = neighbours(*x);
                for (auto y = y_first; y != y_last; ++y) {
                    if (*y != *w && color[*y] == d) {
                        forbidden[color[*x]] = v;
                        break;
                    }
                }
            }
        }
        coloring.color[v] = least_allowed(forbidden, v);
        coloring.count = std::max(coloring.count, color[v] + 1);
    }
    return coloring;
}

std::vector<int> star_recovery_rows(const RowPattern& lower, const Coloring& coloring) {
    const RowPattern graph = adjacency(lower);
    std::vector<int> rows(lower.nonzeros());
    // For vertex i: how many of its neighbours have each colour, counted while i is visited.
    std::vector<int> counted_for(coloring.count, -1), neighbours_with(coloring.count, 0);
    for (int i = 0; i < lower.rows; ++i) {
        for (std::size_t e = graph.start[i]; e < graph.start[i + 1]; ++e) {
            const int c = coloring.color[graph.columns[e]];
            if (counted_for[c] != i) {
                counted_for[c] = i;
                neighbours_with[c] = 0;
            }
            ++neighbours_with[c];
        }
        for (std::size_t e = lower.start[i]; e < lower.start[i + 1]; ++e) {
            const int j = lower.columns[e];
            rows[e] = j == i || neighbours_with[coloring.color[j]] == 1 ? i : j;
        }
    }
    return rows;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
