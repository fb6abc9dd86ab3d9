#pragma once

#include <QDataStream>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// Reads values a store or file holds in QDataStream's form, within bounds.
// Qt's own `in >> value` follows nested lists and maps by recursion, and
// reserves whatever count a list claims before its elements are there: a
// damaged or hostile file exhausts the stack or the memory. Here the bytes
// of one value are walked first without recursion, each count checked
// against the bounds before anything is read for it, and only a value that
// keeps within them is decoded, by Qt, from exactly those bytes, so what is
// read is what `in >> value` gives for the same file. Only the types our
// stores hold are known; anything else is refused.
namespace BoundedVariant {

struct Bounds
{
    // Lists and maps within one another, the outermost counting.
    int depth = 64;
    // The value's bytes in the stream.
    qint64 bytes = 1 << 20;
    // Values within it, at any depth (a map's keys not counted).
    qint64 values = 1 << 16;
};

// Reads one QVariant as `in >> *value` would. False, and *why says why
// ("nests deeper than …", "ends early", …), for a value beyond the bounds, of
// a type no store holds, or cut short; the stream's status is then not Ok
// and its position anywhere within the value.
[[nodiscard]] bool read(QDataStream &in, QVariant *value, const Bounds &bounds, QString *why);
// Reads one QVariantMap as `in >> *map` would, the map counting as a level.
[[nodiscard]] bool read(QDataStream &in, QVariantMap *map, const Bounds &bounds, QString *why);

} // namespace BoundedVariant
