// The reports window with a report table: the rows shown as text (markup in a value stays
// text), the last row selected, header clicks sorting descending then ascending, the
// local-time check item, and the CSV and HTML exports written to the per-user folder, handed
// to the opener and kept when the window closes.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "UiTestHelpers.h"
#include "app/ReportTableModel.h"
#include "app/ReportsWindow.h"
#include "core/broker/ReportExport.h"

namespace {

using broker::ColumnType;
using broker::ReportValue;

// As a cell value this must come back unchanged, while in the HTML export its angle brackets must
// turn into entities.
const std::string kScript = "<script>alert(1)</script>";

broker::ReportTable sampleTable() {
    broker::ReportTable t;
    t.columns = {{"Partner_ID", "Partner", ColumnType::String, 12},
                 {"Note", "Note", ColumnType::String, 100},
                 {"Minutes", "Minutes", ColumnType::Integer, 0}};
    t.rows = {{std::string("123 456 789"), std::string("say \"hi\""), int32_t{12}},
              {std::string("555 000 111"), kScript, int32_t{3}},
              {std::string("987 654 321"), std::monostate{}, int32_t{45}}};
    return t;
}

// Reads the display role; a null value and an invalid index both come out as an empty string.
QString cell(const ReportsWindow& w, int row, int column) {
    return w.model()->data(w.model()->index(row, column)).toString();
}

QStringList columnValues(const ReportsWindow& w, int column) {
    QStringList out;
    for (int r = 0; r < w.model()->rowCount(); ++r) out << cell(w, r, column);
    return out;
}

// Takes the logical column, so the position is right even after sections have been moved or
// scrolled. The click lands mid-section because the edges are resize handles, and it goes to the
// viewport, which is the widget that receives a header's mouse events.
void clickHeader(ReportsWindow& w, int logical) {
    QHeaderView* header = w.grid()->horizontalHeader();
    const int x = header->sectionViewportPosition(logical) + header->sectionSize(logical) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

// A file that can't be opened reads as empty, so a missing export fails the content checks instead
// of stopping the test.
QByteArray readFile(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class ReportsWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_home;

    // A window as the main window leaves it after a report reply.
    std::unique_ptr<ReportsWindow> shownReport(std::vector<std::string>* opened = nullptr) {
        auto w = std::make_unique<ReportsWindow>();
        // The lambda keeps the raw pointer, so the vector must outlive the window. Returning true
        // reports a successful open without starting another program.
        w->setFileOpener([opened](const std::string& path) {
            if (opened != nullptr) opened->push_back(path);
            return true;
        });
        w->reportName = broker::kConnectionsReport;
        w->showReportType(broker::kConnectionsReportTitle);
        w->show();
        w->showReport(sampleTable());
        return w;
    }

private slots:
    void init() {
        // Qt Test runs init before each test function, so a test starts with an empty folder and
        // the variable is set before its window is built.
        m_home = std::make_unique<QTemporaryDir>();
        qputenv("LUMORA_HOME", m_home->path().toUtf8());
    }
    void cleanup() {
        ui_test::closeModals();
        qunsetenv("LUMORA_HOME");
        // The test's local window is already destroyed here, even after a failed check, so the
        // folder is deleted last.
        m_home.reset();
    }

    void tableShowsRowsAsTextSelectsTheLastAndSortsByHeaderClicks() {
        auto w = shownReport();
        QCOMPARE(w->reportTypeLabel->text(), QString("Report type: Lumora connections"));
        QCOMPARE(w->model()->rowCount(), 3);
        QCOMPARE(w->model()->headerData(0, Qt::Horizontal).toString(), QString("Partner"));
        QCOMPARE(cell(*w, 1, 1), QString::fromStdString(kScript));
        QCOMPARE(cell(*w, 2, 1), QString());  // null
        QVERIFY(w->grid()->alternatingRowColors());
        QCOMPARE(w->grid()->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(w->grid()->horizontalHeader()->sectionsMovable());
        QCOMPARE(w->grid()->selectionModel()->selectedRows().value(0).row(), 2);
        // Columns are as wide as what they show: the notes wider than the minutes.
        QVERIFY(w->grid()->columnWidth(1) > w->grid()->columnWidth(2));
        // ... and the whole table fits the window without a sideways scroll bar, although the
        // notes may hold 100 characters.
        int total = 0;
        for (int c = 0; c < w->model()->columnCount(); ++c) total += w->grid()->columnWidth(c);
        QVERIFY2(total <= w->grid()->viewport()->width(),
                 qPrintable(QString("%1 > %2").arg(total).arg(w->grid()->viewport()->width())));

        clickHeader(*w, 2);
        QCOMPARE(columnValues(*w, 2), QStringList({"45", "12", "3"}));
        clickHeader(*w, 2);
        QCOMPARE(columnValues(*w, 2), QStringList({"3", "12", "45"}));
        clickHeader(*w, 0);  // another column: the direction flips again
        QCOMPARE(columnValues(*w, 0), QStringList({"987 654 321", "555 000 111", "123 456 789"}));
    }

    void exportsAreWrittenOpenedAndKeptOnClose() {
        std::vector<std::string> opened;
        auto w = shownReport(&opened);
        const std::string folder = m_home->path().toStdString() + "/";
        const std::string csv = folder + "lumora_conn_log.csv";
        const std::string htm = folder + "lumora_conn_log.htm";
        QCOMPARE(w->csvPath(), csv);
        QCOMPARE(w->htmlPath(), htm);
        QFile stale(QString::fromStdString(csv));  // an older export is replaced
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("old content that is longer than nothing");
        stale.close();

        QTest::mouseClick(w->exportCsvButton(), Qt::LeftButton);
        QTest::mouseClick(w->exportHtmlButton(), Qt::LeftButton);
        QCOMPARE(opened, (std::vector<std::string>{csv, htm}));
        const QByteArray csvBytes = readFile(csv);
        QCOMPARE(csvBytes, QByteArray::fromStdString(broker::reportCsv(sampleTable())));
        QVERIFY(csvBytes.contains("\"say \"\"hi\"\"\";"));
        const QByteArray html = readFile(htm);
        QVERIFY(html.contains("<title>Lumora connections</title>"));
        QVERIFY(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
        QVERIFY(!html.contains("<script>"));

        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTest::keyClick(w->grid(), Qt::Key_Escape);  // the pop-up menu's Close
        QVERIFY(!w->isVisible());
        QCOMPARE(w->reportTypeLabel->text(), QString("Report type:"));
        QCOMPARE(w->model()->rowCount(), 0);
        // What was exported is the user's: closing keeps both files, and nothing else was
        // left in the folder.
        QCOMPARE(readFile(csv), csvBytes);
        QCOMPARE(readFile(htm), html);
        QCOMPARE(QDir(m_home->path()).entryList(QDir::Files),
                 QStringList({"lumora_conn_log.csv", "lumora_conn_log.htm"}));

        // Closed: the export buttons have nothing to write.
        opened.clear();
        w->exportCsv();
        w->exportHtml();
        QVERIFY(opened.empty());

        // The next report keeps them too, until the user exports again.
        w->show();
        w->showReport(sampleTable());
        QCOMPARE(readFile(csv), csvBytes);
        QCOMPARE(readFile(htm), html);
    }

    void popupMenuHasCloseAndTheLocalTimeOptionCheckedAtStart() {
        ReportsWindow w;
        QStringList texts;
        for (QAction* a : w.popupMenu()->actions()) texts << a->text();
        QCOMPARE(texts, QStringList({"Close", "UseLocalTime"}));
        QVERIFY(w.useLocalTime());
        // Triggering a checkable action toggles it, without the menu having to be open.
        w.useLocalTimeAction()->trigger();
        QVERIFY(!w.useLocalTime());
    }

    void windowWithATableScreenshot() {
        auto w = shownReport();
        // Runs the event loop briefly so that pending paints happen before the capture.
        QTest::qWait(50);
        QVERIFY(ui_test::saveScreenshot(*w, "reports-window"));
    }
};

// Supplies main with a QApplication; the moc file is included below because the Q_OBJECT class is
// defined in this source file.
QTEST_MAIN(ReportsWindowTest)
#include "ReportsWindowTest.moc"
