#pragma once

#include <QString>
#include <QTypeInfo>
#include <QVector>

// What the connected server said about the items of a model file or library. The window
// keeps the rows (shared, not copied) so that a second selection costs no remote call.
struct ItemRow {
  QString bin;
  QString name;
  QString partNumber;
  QString revision;
};
// Four strings, moved in memory as they are: a growing array of many rows reallocates in
// one move, not one row at a time.
Q_DECLARE_TYPEINFO(ItemRow, Q_RELOCATABLE_TYPE);
using ItemRowArray = QVector<ItemRow>;

struct ModelFileRecord {
  QString name;
  // A library and a model file may share a name; each keeps its own rows.
  bool library = false;
  ItemRowArray parts;
  ItemRowArray assemblies;
};
