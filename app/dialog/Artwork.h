#pragma once

#include <QIcon>
#include <QPixmap>

// The utility's own pictures, drawn rather than shipped as files.
QIcon ApplicationIcon();
// The 16-pixel images of the projects tree: 0 a project, 1 a model file, 2 a library.
QIcon ProjectTreeImage(int index);
