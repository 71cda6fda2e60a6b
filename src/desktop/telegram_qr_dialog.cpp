#include "desktop/telegram_qr_dialog.h"
#include "desktop/off_gui.h"
#include "desktop/qt_text.h"

#include "desktop/prompts.h"

#include <qrencode.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPolygonF>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <exception>
#include <mutex>

namespace desktop {
namespace {

constexpr int QR_MODULE_PX = 12;
// White margin on each side, counted in modules. A code 21 modules wide gives (21 + 2 * 3) * 12 =
// 324 pixels before scaling.
constexpr int QR_BORDER_MODULES = 3;
constexpr int QR_SIZE = 300;
constexpr int BADGE = 92;
constexpr int BADGE_OVERSAMPLE = 4;

// The order is the progress order: _set_qr_step compares positions in this array. Each key needs a
// label of the same key from the constructor, and the loops there count on four entries.
const char* const STEPS[] = {"connect", "token", "scan", "password"};

}  // namespace

// Owned jointly by the dialog and its worker, so it stays valid for whichever lasts longer. The
// worker reads the password from here because widgets may be used only on the GUI thread.
struct TelegramQrAuthDialog::Shared {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string password;  // the field's text, copied on every change

    std::string password_text() {
        std::lock_guard lock(mutex);
        return password;
    }
};

// Draws the code at whole pixels per module, scales it to 300 by 300 and puts the badge on top.
// Returns a null image if the text cannot be encoded.
QImage _qr_image(const QString& url) {
    const QByteArray data = url.toUtf8();
    // Version 0 lets the library choose the smallest size that fits. Level H, the strongest
    // correction, can restore roughly 30% of the code, which leaves room for the badge: its 92
    // pixel square takes about 9% of the 300 pixel picture.
    QRcode* code =
        QRcode_encodeData(static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.constData()), 0, QR_ECLEVEL_H);
    if (!code) return {};
    const int modules = code->width;
    const int side = (modules + 2 * QR_BORDER_MODULES) * QR_MODULE_PX;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        const QColor dark("#111827");
        for (int y = 0; y < modules; ++y) {
            for (int x = 0; x < modules; ++x) {
                // The lowest bit of each byte says whether the module is dark; the other bits
                // describe its role and must be masked off.
                if (code->data[y * modules + x] & 1) {
                    p.fillRect((x + QR_BORDER_MODULES) * QR_MODULE_PX, (y + QR_BORDER_MODULES) * QR_MODULE_PX,
                               QR_MODULE_PX, QR_MODULE_PX, dark);
                }
            }
        }
    }
    // The library allocated the code, so it has to be released here, after the last read of its
    // data.
    QRcode_free(code);
    // Qt has no Lanczos filter; its smooth (bilinear, area-averaged when
    // shrinking) scaling keeps the module edges clean at this ratio.
    QImage scaled = image.scaled(QR_SIZE, QR_SIZE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_RGB32);
    _draw_telegram_badge(scaled);
    return scaled;
}

// Paints the badge four times larger, 368 pixels, and shrinks it for smooth edges, then centres it
// on the image: at 300 pixels it starts at (300 - 92) / 2 = 104.
void _draw_telegram_badge(QImage& image) {
    const int big = BADGE * BADGE_OVERSAMPLE;
    QImage canvas(big, big, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing);
        // From here on coordinates are in the 92 unit space of the finished badge.
        p.scale(BADGE_OVERSAMPLE, BADGE_OVERSAMPLE);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The white disc is 86 units wide and the blue one on it 74, which leaves a white ring of
        // 6 between the badge and the dark modules.
        p.drawEllipse(QRectF(QPointF(3, 3), QPointF(89, 89)));
        p.setBrush(QColor("#229ED9"));
        p.drawEllipse(QRectF(QPointF(9, 9), QPointF(83, 83)));
        p.setBrush(Qt::white);
        p.drawPolygon(QPolygonF({{25, 45}, {65, 28}, {55, 66}, {44, 54}, {36, 62}, {38, 50}}));
        p.setBrush(QColor("#D6F2FF"));
        p.drawPolygon(QPolygonF({{44, 54}, {55, 66}, {49, 50}}));
        QPen line(Qt::white, 2);
        line.setJoinStyle(Qt::MiterJoin);
        p.setPen(line);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({{38, 50}, {65, 28}, {44, 54}}));
    }
    const QImage badge = canvas.scaled(BADGE, BADGE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter p(&image);
    p.drawImage(QPoint((image.width() - BADGE) / 2, (image.height() - BADGE) / 2), badge);
}

TelegramQrAuthDialog::TelegramQrAuthDialog(QWidget* parent, bool force, app::EnvLocations where)
    : QDialog(parent), force_reauth(force), where_(std::move(where)), shared_(std::make_shared<Shared>()) {
    qRegisterMetaType<telegram::QrReport>();
    qRegisterMetaType<QrResult>();
    qRegisterMetaType<PasswordRequestPtr>();
    setWindowTitle("Вход в Telegram через QR");
    resize(860, 680);
    setMinimumSize(760, 620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(34, 30, 34, 28);
    layout->setSpacing(18);

    auto* title = new QLabel("Вход через QR-код", this);
    title->setProperty("role", "sectionTitle");
    layout->addWidget(title);
    auto* instruction = new QLabel(
        "Откройте Telegram на телефоне: Настройки → Устройства → Подключить устройство. Затем отсканируйте "
        "QR-код ниже.",
        this);
    instruction->setWordWrap(true);
    layout->addWidget(instruction);

    auto* steps = new QFrame(this);
    steps->setObjectName("qrSteps");
    steps->setStyleSheet("QFrame#qrSteps { background: #F3F5F8; border: 1px solid #D7DEE8; }");
    auto* steps_layout = new QVBoxLayout(steps);
    steps_layout->setContentsMargins(14, 12, 14, 12);
    steps_layout->setSpacing(8);
    const std::pair<const char*, const char*> step_texts[] = {
        {"connect", "1. Подключаемся к Telegram"},
        {"token", "2. Запрашиваем безопасный QR-код"},
        {"scan", "3. Ждем сканирование на телефоне"},
        {"password", "4. Если включен облачный пароль, используем его"}};
    for (const auto& [key, text] : step_texts) {
        auto* label = new QLabel(text, steps);
        label->setObjectName(QString("qrStep_") + key);
        step_labels_[key] = label;
        steps_layout->addWidget(label);
    }
    layout->addWidget(steps);

    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    progress_->setRange(0, 0);
    layout->addWidget(progress_);

    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    qr_label_ = new QLabel("QR-код появится здесь после ответа Telegram", this);
    qr_label_->setAlignment(Qt::AlignCenter);
    qr_label_->setWordWrap(true);
    qr_label_->setMinimumSize(330, 330);
    qr_label_->setMaximumSize(360, 360);
    qr_label_->setStyleSheet("background: white; border: 1px solid #D0D7E2; padding: 10px;");
    row->addWidget(qr_label_, 0, Qt::AlignTop);
    password_box_ = new QFrame(this);
    password_box_->setObjectName("qrPasswordBox");
    password_box_->setStyleSheet("QFrame#qrPasswordBox { background: #FFF7ED; border: 1px solid #FED7AA; }");
    auto* box = new QVBoxLayout(password_box_);
    box->setContentsMargins(14, 12, 14, 12);
    box->setSpacing(10);
    password_hint_ = new QLabel(
        "Если в Telegram включена двухэтапная защита (облачный пароль), введите этот пароль здесь до "
        "сканирования QR. Если не включали, оставьте поле пустым.",
        password_box_);
    password_hint_->setWordWrap(true);
    password_edit_ = new QLineEdit(password_box_);
    password_edit_->setMinimumHeight(42);
    password_edit_->setEchoMode(QLineEdit::Password);
    password_edit_->setPlaceholderText("2FA / облачный пароль Telegram");
    box->addWidget(password_hint_);
    box->addWidget(password_edit_);
    box->addStretch(1);
    row->addWidget(password_box_, 1);
    layout->addLayout(row, 1);

    status_label_ = new QLabel("Подключаемся к Telegram. Обычно это занимает несколько секунд.", this);
    status_label_->setWordWrap(true);
    layout->addWidget(status_label_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    close_button_ = new QPushButton("Закрыть", this);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);

    connect(close_button_, &QPushButton::clicked, this, &TelegramQrAuthDialog::reject);
    connect(password_edit_, &QLineEdit::textChanged, this, [shared = shared_](const QString& text) {
        std::lock_guard lock(shared->mutex);
        shared->password = text.toStdString();
    });
    connect(this, &TelegramQrAuthDialog::qr_ready, this, &TelegramQrAuthDialog::_show_qr);
    connect(this, &TelegramQrAuthDialog::qr_finished, this, &TelegramQrAuthDialog::_finish);
    connect(this, &TelegramQrAuthDialog::qr_password_requested, this,
            &TelegramQrAuthDialog::_ask_2fa_password);
    _set_qr_step("connect");
    status_label_->setObjectName("statusLabel");
    progress_->setObjectName("progress");
    qr_label_->setObjectName("qrLabel");
    password_box_->setObjectName("passwordBox");
    password_hint_->setObjectName("passwordHint");
    password_edit_->setObjectName("passwordEdit");
    close_button_->setObjectName("closeButton");
    // At the larger interface scales the content needs more than the usual
    // size; the dialog grows instead of squeezing its rows over each other.
    ensurePolished();
    resize(QSize(860, 680).expandedTo(QDialog::layout()->minimumSize()));
}

TelegramQrAuthDialog::~TelegramQrAuthDialog() {
    // Covers closing by accept too, which does not set the flag. The worker is not joined, so it
    // may go on for a while with its own copies.
    shared_->stop = true;
}

bool TelegramQrAuthDialog::stop_requested() const {
    return shared_->stop;
}

void TelegramQrAuthDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog gets a show event each time it is shown again, and a second worker must not start.
    if (_started) return;
    _started = true;
    _run_worker();
}

// Esc, the close button and the window frame all end up here. The flag is set first, so results
// already queued are dropped and bring up no message.
void TelegramQrAuthDialog::reject() {
    shared_->stop = true;
    QDialog::reject();
}

void TelegramQrAuthDialog::_run_worker() {
    QPointer<TelegramQrAuthDialog> self(this);
    auto shared = shared_;
    auto post = [self, shared](auto fn) {
        QMetaObject::invokeMethod(
            qApp,
            [self, shared, fn] {
                if (self && !shared->stop) fn(self.data());
            },
            Qt::QueuedConnection);
    };
    telegram::QrCallback on_qr = [self, shared, post](const telegram::QrReport& report) {
        if (shared->stop) return;
        if (!self) {
            shared->stop = true;
            return;
        }
        post([report](TelegramQrAuthDialog* d) { Q_EMIT d->qr_ready(report); });
    };
    telegram::PasswordCallback on_password =
        [self, shared](const std::string& prompt) -> std::optional<std::string> {
        if (shared->stop) return std::string();
        const std::string typed = shared->password_text();
        if (!QString::fromStdString(typed).trimmed().isEmpty()) return typed;
        if (!self) {
            shared->stop = true;
            return std::string();
        }
        auto request = std::make_shared<PasswordRequest>(q(prompt));
        QMetaObject::invokeMethod(
            qApp,
            [self, shared, request] {
                AnswerOnExit release(request);
                if (self && !shared->stop) Q_EMIT self->qr_password_requested(request);
            },
            Qt::QueuedConnection);
        return request->wait();
    };
    telegram::StopCallback should_stop = [shared] { return shared->stop.load(); };
    run_off_gui(
        this,
        [on_qr, on_password, should_stop, force = force_reauth, where = where_] {
            const telegram::SignInResult r = telegram::run_telegram_qr_authorization(
                on_qr, on_password, should_stop, telegram::QR_DEFAULT_TIMEOUT_SECONDS, force, where);
            return QrResult{r.ok, r.cancelled, q(r.message)};
        },
        [this, shared](OffGuiResult<QrResult> outcome) {
            if (shared->stop) return;
            // Missing credentials and the like: shown as a failure, so the
            // dialog never stays busy for good.
            Q_EMIT qr_finished(outcome.ok ? outcome.value : QrResult{false, false, outcome.message});
        });
}

void TelegramQrAuthDialog::_set_qr_step(const QString& step) {
    int active = 0;
    for (int i = 0; i < 4; ++i) {
        if (step == STEPS[i]) active = i;
    }
    for (int i = 0; i < 4; ++i) {
        QLabel* label = step_labels_[STEPS[i]];
        QString text = label->text();
        while (!text.isEmpty() &&
               (text.front() == QChar(0x2713) || text.front() == QChar(0x2192) || text.front().isSpace())) {
            text.remove(0, 1);
        }
        if (i < active) {
            label->setText("✓ " + text);
            label->setStyleSheet("color: #0F7A3A; font-weight: 600;");
        } else if (i == active) {
            label->setText("→ " + text);
            label->setStyleSheet("color: #111827; font-weight: 700;");
        } else {
            label->setText(text);
            label->setStyleSheet("color: #4B5563; font-weight: 400;");
        }
    }
}

void TelegramQrAuthDialog::_show_qr(const telegram::QrReport& report) {
    if (!report.step.empty()) _set_qr_step(q(report.step));
    if (!report.message.empty()) status_label_->setText(q(report.message));
    if (!report.url || report.url->empty()) return;
    const QImage image = _qr_image(q(*report.url));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QPixmap pixmap;
    pixmap.loadFromData(png, "PNG");
    qr_label_->setPixmap(pixmap);
    progress_->setRange(0, 100);
    progress_->setValue(100);
    _set_qr_step("scan");
    status_label_->setText(report.message.empty() ? QString("QR-код готов. Ждем сканирование.")
                                                  : q(report.message));
}

void TelegramQrAuthDialog::_ask_2fa_password(const PasswordRequestPtr& request) {
    AnswerOnExit release(request);
    progress_->setRange(0, 100);
    progress_->setValue(50);
    _set_qr_step("password");
    const QString typed = password_edit_->text();
    if (!typed.trimmed().isEmpty()) {
        request->answer(typed.toStdString());
        return;
    }
    // Telegram asks only after the scan, when the QR login cannot wait for
    // typing any more: the user retries with the password typed beforehand.
    status_label_->setText(
        "Telegram запросил облачный пароль. Повторите QR-вход и введите пароль до сканирования QR.");
    password_hint_->setText(
        "На аккаунте включена двухэтапная защита (облачный пароль). Закройте это окно, откройте QR-вход "
        "заново, сначала введите облачный пароль в поле выше, а потом сканируйте QR-код.");
    password_box_->show();
    raise();
    activateWindow();
    password_edit_->setFocus();
    request->answer({});
}

void TelegramQrAuthDialog::_finish(const QrResult& result) {
    if (shared_->stop) return;
    if (result.ok) {
        progress_->setRange(0, 100);
        progress_->setValue(100);
        prompts().information(
            this, "Telegram",
            result.message.isEmpty() ? QString("Telegram подключен через QR.") : result.message);
        accept();
        return;
    }
    if (result.cancelled) return;
    progress_->setRange(0, 100);
    progress_->setValue(0);
    const QString message =
        result.message.isEmpty() ? QString("Не удалось подключить Telegram через QR.") : result.message;
    prompts().warning(this, "Telegram", message);
    status_label_->setText(message);
}

}  // namespace desktop
