#pragma once

#include <QString>
#include <QVector>

// What the connected server said about the items of a model file or library, kept so that
// a second selection costs no remote call.
struct ItemRow {
  QString bin;
  QString name;
  QString partNumber;
  QString revision;
};
using ItemRowArray = QVector<ItemRow>;

struct ModelFileRecord {
  QString name;
  // A library and a model file may share a name; each keeps its own rows.
  bool library = false;
  ItemRowArray parts;
  ItemRowArray assemblies;
};

struct ProjectRecord {
  QString name;
  QVector<ModelFileRecord> modelFiles;
};
