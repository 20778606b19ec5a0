/*
 * Wraps a derived dialog's page control in a frame: a caption list on the left replaces the hidden
 * tab bar, and a row of buttons sits at the bottom. InitFrame finds the first tab widget among the
 * direct children, moves it into the panel, fills the list and connects it both ways. Each list
 * row stores the tab index it stands for in Qt::UserRole, so selecting a row switches the tab, and
 * a tab change finds its row again through PageChanged. AddButton depends on panelBtn and its
 * layout, which InitFrame creates before it adds Cancel, Default and OK.
 */
#include "settings/CustomSettingsForm.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

namespace {
constexpr int kButtonHeight = 25;
constexpr int kButtonGap = 3;
constexpr int kPanelHeight = 25;
constexpr int kMargin = 4;
}  // namespace

TCustomSettingsForm::TCustomSettingsForm(QWidget* parent) : QDialog(parent) {
  // A plain fixed dialog: title and close only.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
}

void TCustomSettingsForm::InitFrame() {
  Fpc = findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
  // Read before the widget is moved into the panel and its tab bar hidden; without a page control
  // the frame assumes 300 x 200.
  const QSize designed = Fpc ? Fpc->sizeHint() : QSize(300, 200);

  panel = new QWidget(this);
  panel->setObjectName("panel");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(panel);
  auto* column = new QVBoxLayout(panel);
  // No right margin, because the row below ends with its own kMargin spacing.
  column->setContentsMargins(kMargin, kMargin, 0, 0);
  column->setSpacing(kMargin);

  auto* row = new QHBoxLayout;
  row->setSpacing(kMargin);
  column->addLayout(row, 1);
  Flb = new QListWidget(panel);
  Flb->setObjectName("Flb");
  row->addWidget(Flb);
  if (Fpc) {
    Fpc->setParent(panel);
    // The list replaces the tabs.
    Fpc->tabBar()->hide();
    row->addWidget(Fpc, 1);
  } else {
    row->addStretch(1);
  }
  row->addSpacing(kMargin);

  panelBtn = new QWidget(panel);
  panelBtn->setObjectName("panelBtn");
  panelBtn->setFixedHeight(kPanelHeight);
  column->addWidget(panelBtn);
  new QHBoxLayout(panelBtn);

  // Cancel is added first; ArrangeButtons puts the last added button leftmost, so the row reads
  // OK, Default, Cancel.
  btnC = AddButton("Cancel", 75);
  btnC->setObjectName("btnC");
  connect(btnC, &QPushButton::clicked, this, &QDialog::reject);
  btnD = AddButton("Default", 85);
  btnD->setObjectName("btnD");
  connect(btnD, &QPushButton::clicked, this, [this] {
    // It writes to the store; a failure must not escape the event loop.
    try {
      // The index of the page on screen, or -1 when no page control was found.
      DefaultSettings(Fpc ? Fpc->currentIndex() : -1);
    } catch (const std::exception& e) {
      ReportError(QString::fromUtf8(e.what()));
    }
  });
  btnO = AddButton("OK", 75);
  btnO->setObjectName("btnO");
  btnO->setDefault(true);
  connect(btnO, &QPushButton::clicked, this, &QDialog::accept);

  // Filled before the row-change connection exists, so the rows added here switch no tab.
  FillPageList();
  connect(Flb, &QListWidget::currentRowChanged, this, [this](int r) {
    if (r < 0 || !Fpc) return;
    // The row's stored tab index can differ from the row number: with tab 1 hidden, row 1 holds
    // tab 2.
    Fpc->setCurrentIndex(Flb->item(r)->data(Qt::UserRole).toInt());
  });
  if (Fpc) {
    connect(Fpc, &QTabWidget::currentChanged, this, [this](int i) { PageChanged(i); });
    Fpc->setCurrentIndex(0);
  }
  if (Flb->count() > 0) Flb->setCurrentRow(0);

  // Keyboard order: the page list, then the pages, then the buttons.
  if (Fpc) setTabOrder(Flb, Fpc);

  // The pages keep their designed size; the window grows around them.
  if (Fpc) Fpc->setMinimumSize(designed);
  setFixedSize(sizeHint());
}

void TCustomSettingsForm::FillPageList() {
  Flb->clear();
  if (!Fpc) return;
  // Never narrower than 100 pixels; captions up to 90 pixels wide give a list 120 pixels wide.
  int widest = 100;
  const QFontMetrics fm(Flb->font());
  for (int i = 0; i < Fpc->count(); ++i) {
    // Hidden tabs get no row, which is how HidePage removes a page from the list.
    if (!Fpc->isTabVisible(i)) continue;
    auto* item = new QListWidgetItem(Fpc->tabText(i), Flb);
    item->setData(Qt::UserRole, i);
    widest = std::max(widest, fm.horizontalAdvance(Fpc->tabText(i)));
  }
  Flb->setFixedWidth(widest + 20);
}

void TCustomSettingsForm::PageChanged(int index) {
  for (int r = 0; r < Flb->count(); ++r)
    if (Flb->item(r)->data(Qt::UserRole).toInt() == index) {
      // Skipping a row that is already current avoids another currentRowChanged and a second tab
      // switch.
      if (Flb->currentRow() != r) Flb->setCurrentRow(r);
      return;
    }
}

QPushButton* TCustomSettingsForm::AddButton(const QString& Cap, int W) {
  auto* b = new QPushButton(Cap, panelBtn);
  b->setFixedSize(W, kButtonHeight);
  b->setAutoDefault(false);
  FButtons.append(b);
  ArrangeButtons();
  return b;
}

void TCustomSettingsForm::ArrangeButtons() {
  auto* row = static_cast<QHBoxLayout*>(panelBtn->layout());
  while (row->count() > 0) delete row->takeAt(0);
  row->setContentsMargins(0, 0, kButtonGap, 0);
  row->setSpacing(kButtonGap);
  row->addStretch(1);
  // Walked in reverse, so with Cancel, Default, OK added in that order, the row becomes stretch,
  // OK, Default, Cancel.
  for (auto it = FButtons.crbegin(); it != FButtons.crend(); ++it) row->addWidget(*it);
  // Tab order follows the row from left to right.
  for (qsizetype i = FButtons.size() - 1; i > 0; --i) setTabOrder(FButtons[i], FButtons[i - 1]);
}

void TCustomSettingsForm::ReportError(const QString& text) {
  QMessageBox::critical(this, windowTitle(), text);
}

// Only the pointer is kept; the record stays the caller's.
void TCustomSettingsForm::PopulateSettings(TConfigData* AConfig) { FLastPopulated = AConfig; }

void TCustomSettingsForm::CollectSettings(TConfigData* AConfig) { FLastCollected = AConfig; }

void TCustomSettingsForm::SetPage(int APageIndex) {
  if (!Fpc || APageIndex < 0 || APageIndex >= Fpc->count()) return;
  Fpc->setCurrentIndex(APageIndex);
  // Called directly because setCurrentIndex emits nothing when the page is already current, and
  // the list must still follow.
  PageChanged(APageIndex);
}

void TCustomSettingsForm::HidePage(int APageIndex) {
  if (!Fpc || APageIndex < 0 || APageIndex >= Fpc->count()) return;
  Fpc->setTabVisible(APageIndex, false);
  const int shown = Fpc->currentIndex();
  // Without the block, clearing and refilling the list would change its current row and switch the
  // tab.
  const QSignalBlocker block(Flb);
  FillPageList();
  // Selects the row of the page still on screen, with the list's signals blocked; if that page has
  // no row, no row is selected.
  PageChanged(shown);
}
