#include "ui/screens/placeholder_screens.h"

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrello {
}  // namespace tavrello
