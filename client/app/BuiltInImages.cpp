/*
 * Paints the program's icons in code with QPainter, without image files. Each drawing is a
 * function working in a 16 x 16 space; Draw gives it a transparent pixmap, the scale and a
 * standard pen. IconResource finds a drawing by name and AddIconResource puts the result into an
 * image list, while FillImages16 fills a whole list by number from a map of its own. Only the
 * table of named functions is kept between calls; pixmaps are painted anew each time.
 */
#include "client/app/BuiltInImages.h"

#include "platform/rtl/Exception.h"
#include "platform/vcl/ImageList.h"

#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <map>

namespace kastelo
{

namespace
{

// Every icon is drawn on a 16 x 16 grid and scaled to the wanted size.
using TDraw = std::function<void(QPainter&)>;

// Coordinates end in .5 because the pen is one unit wide and centred on the edge: at size 16 an
// edge at 1.5 covers exactly the pixel from 1 to 2. The darker tab comes first, and the body,
// starting at 5.5, covers its lowest unit.
void Folder(QPainter& p, const QColor& c)
{
    p.setBrush(c.darker(115));
    p.drawRect(QRectF(1.5, 3.5, 6, 3));
    p.setBrush(c);
    p.drawRect(QRectF(1.5, 5.5, 13, 8));
}

// The ellipses are centred on the ends of the rectangle, at 3.5 and 12.5. The lighter lid goes
// last so that it hides the rectangle's top edge.
void Cylinder(QPainter& p, const QColor& c)
{
    p.setBrush(c);
    p.drawRect(QRectF(2.5, 3.5, 11, 9));
    p.drawEllipse(QRectF(2.5, 10.5, 11, 4));
    p.setBrush(c.lighter(130));
    p.drawEllipse(QRectF(2.5, 1.5, 11, 4));
}

// dx moves the figure sideways; head and body share the centre 7.5 + dx. At dx = 4 the body would
// reach 16.5, so its right edge is cut off by the pixmap.
void Person(QPainter& p, const QColor& c, double dx)
{
    p.setBrush(c);
    p.drawEllipse(QRectF(4.5 + dx, 1.5, 6, 6));
    p.drawRoundedRect(QRectF(2.5 + dx, 8.5, 10, 6), 3, 3);
}

void Screen(QPainter& p)
{
    p.setBrush(QColor(70, 130, 200));
    p.drawRect(QRectF(1.5, 2.5, 13, 8));
    p.setBrush(Qt::gray);
    p.drawRect(QRectF(5.5, 11.5, 5, 2));
}

// Built on the first call and kept until exit, so references to it stay valid. Names are matched
// with their case, as in "Credit16", and have to agree with kRecordImageResources. A drawing sets
// its own brush, since a new painter fills nothing.
const std::map<std::string, TDraw, std::less<>>& Drawings()
{
    static const std::map<std::string, TDraw, std::less<>> d = {
        {"note16",
         [](QPainter& p) {
             p.setBrush(QColor(255, 240, 150));
             p.drawRect(QRectF(2.5, 1.5, 11, 13));
             for (double y : {4.5, 7.5, 10.5})
                 p.drawLine(QPointF(4.5, y), QPointF(11.5, y));
         }},
        {"keys16",
         [](QPainter& p) {
             p.setBrush(QColor(230, 190, 60));
             p.drawEllipse(QRectF(1.5, 1.5, 7, 7));
             p.drawLine(QPointF(7, 7), QPointF(14, 14));
             // The bit of the key, at a right angle to the shaft.
             p.drawLine(QPointF(11, 11), QPointF(13, 9));
         }},
        {"Credit16",
         [](QPainter& p) {
             p.setBrush(QColor(80, 160, 90));
             p.drawRoundedRect(QRectF(0.5, 3.5, 15, 10), 2, 2);
             // fillRect uses no pen, so the stripe gets no outline and stays within the card's
             // border.
             p.fillRect(QRectF(1, 6, 14, 2), Qt::black);
         }},
        {"disk16",
         [](QPainter& p) {
             p.setBrush(QColor(60, 90, 170));
             p.drawRect(QRectF(1.5, 1.5, 13, 13));
             p.setBrush(Qt::white);
             p.drawRect(QRectF(4.5, 1.5, 7, 5));
         }},
        {"mail16",
         [](QPainter& p) {
             p.setBrush(Qt::white);
             p.drawRect(QRectF(0.5, 3.5, 15, 10));
             // A polyline is neither closed nor filled, so only the V of the flap appears.
             p.drawPolyline(QPolygonF({QPointF(0.5, 3.5), QPointF(8, 9), QPointF(15.5, 3.5)}));
         }},
        {"briefcase16",
         [](QPainter& p) {
             p.setBrush(QColor(150, 100, 50));
             p.drawRect(QRectF(1.5, 5.5, 13, 9));
             // Without a brush the handle is an outline and the background shows through it.
             p.setBrush(Qt::NoBrush);
             p.drawRect(QRectF(5.5, 2.5, 5, 3));
         }},
        {"media16",
         [](QPainter& p) {
             p.setBrush(QColor(200, 200, 210));
             p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
             p.setBrush(Qt::white);
             p.drawEllipse(QRectF(6, 6, 4, 4));
         }},
        {"connect16",
         [](QPainter& p) {
             p.setBrush(QColor(90, 90, 90));
             p.drawRect(QRectF(1.5, 6.5, 6, 4));
             p.drawRect(QRectF(8.5, 6.5, 6, 4));
             p.drawLine(QPointF(7.5, 8.5), QPointF(8.5, 8.5));
         }},
        {"globe16",
         [](QPainter& p) {
             p.setBrush(QColor(90, 160, 230));
             p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(5, 1.5, 6, 13));
             p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
         }},
        {"gear16",
         [](QPainter& p) {
             p.setBrush(QColor(140, 140, 150));
             // Each bar passes through the centre and makes two opposite teeth, so four turns of
             // 45 degrees give eight. Without save and restore the shifts and turns would add up
             // from one bar to the next.
             for (int i = 0; i < 4; ++i) {
                 p.save();
                 p.translate(8, 8);
                 p.rotate(45.0 * i);
                 p.drawRect(QRectF(-1.5, -7.5, 3, 15));
                 p.restore();
             }
             // The disc has radius 4.5 and the bars reach 7.5, so three units of each tooth remain
             // visible.
             p.drawEllipse(QRectF(3.5, 3.5, 9, 9));
             p.setBrush(Qt::white);
             p.drawEllipse(QRectF(6, 6, 4, 4));
         }},
        {"books16",
         [](QPainter& p) {
             const QColor c[] = {QColor(180, 50, 50), QColor(50, 120, 180), QColor(60, 150, 60)};
             for (int i = 0; i < 3; ++i) {
                 p.setBrush(c[i]);
                 // Books start at 2.5, 6.5 and 10.5 and are 3 wide, which leaves one unit between
                 // them.
                 p.drawRect(QRectF(2.5 + 4 * i, 2.5, 3, 12));
             }
         }},
        {"user16", [](QPainter& p) { Person(p, QColor(70, 120, 200), 0); }},
        {"users16",
         [](QPainter& p) {
             // The paler figure is painted first, so the other one stands in front of it.
             Person(p, QColor(120, 160, 220), 2);
             Person(p, QColor(70, 120, 200), -2);
         }},
        {"connect216",
         [](QPainter& p) {
             p.setBrush(QColor(60, 150, 60));
             p.drawEllipse(QRectF(1.5, 5.5, 5, 5));
             p.drawEllipse(QRectF(9.5, 5.5, 5, 5));
             p.drawLine(QPointF(6.5, 8), QPointF(9.5, 8));
         }},
        {"comp16", [](QPainter& p) { Screen(p); }},
        {"net16",
         [](QPainter& p) {
             p.setBrush(QColor(70, 130, 200));
             for (QPointF c : {QPointF(8, 3), QPointF(3, 13), QPointF(13, 13)})
                 p.drawEllipse(c, 2.5, 2.5);
             // The lines end two units from the circles' centres, inside the radius of 2.5, so no
             // gap shows.
             p.drawLine(QPointF(8, 5), QPointF(3, 11));
             p.drawLine(QPointF(8, 5), QPointF(13, 11));
         }},
        {"server16",
         [](QPainter& p) {
             p.setBrush(QColor(120, 120, 130));
             p.drawRect(QRectF(3.5, 0.5, 9, 15));
             for (double y : {3.5, 6.5, 9.5})
                 p.drawLine(QPointF(5, y), QPointF(11, y));
         }},
        {"cab16",
         [](QPainter& p) {
             p.setBrush(QColor(210, 170, 110));
             p.drawRect(QRectF(1.5, 4.5, 13, 10));
             p.drawLine(QPointF(8, 4.5), QPointF(8, 14.5));
             p.drawRect(QRectF(0.5, 2.5, 15, 2));
         }},
        {"warn16",
         [](QPainter& p) {
             p.setBrush(QColor(250, 200, 40));
             p.drawPolygon(QPolygonF({QPointF(8, 1), QPointF(15, 14.5), QPointF(1, 14.5)}));
             p.drawLine(QPointF(8, 5.5), QPointF(8, 10));
             p.drawPoint(QPointF(8, 12.5));
         }},
        {"stop16",
         [](QPainter& p) {
             p.setBrush(QColor(210, 40, 40));
             p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
             // The pen need not be put back: Draw makes a new painter for every icon.
             p.setPen(QPen(Qt::white, 2));
             p.drawLine(QPointF(5, 5), QPointF(11, 11));
             p.drawLine(QPointF(11, 5), QPointF(5, 11));
         }},
        {"bin16",
         [](QPainter& p) {
             p.setBrush(QColor(160, 170, 180));
             p.drawRect(QRectF(3.5, 4.5, 9, 10));
             p.drawRect(QRectF(2.5, 2.5, 11, 2));
         }},
    };
    return d;
}

// The scale turns grid units into pixels, pen width included: at Size 32 the factor is 2, so a
// corner at 1.5 lands on 3 and lines are 2 pixels wide.
QPixmap Draw(int Size, const std::function<void(QPainter&)>& Paint)
{
    QPixmap pm(Size, Size);
    // A new pixmap's contents are undefined, so it has to be cleared before painting.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Dividing by 16.0 keeps the fraction: 24 gives 1.5, where whole numbers would give 1.
    p.scale(Size / 16.0, Size / 16.0);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    Paint(p);
    return pm;
}

} // namespace

QPixmap IconResource(const std::string& Name, int Size)
{
    const auto& d = Drawings();
    const auto it = d.find(Name);
    if (it == d.end()) return {};
    return Draw(Size, it->second);
}

int AddIconResource(const std::string& Name, vcl::TImageList& ImageList)
{
    const QPixmap pm = IconResource(Name, ImageList.Width());
    // IconResource reports an unknown name by a null pixmap; here that becomes an exception, so no
    // wrong or empty entry gets into the list.
    if (pm.isNull()) throw Exception("Resource " + Name + " not found");
    return ImageList.Add(pm);
}

void FillImages16(vcl::TImageList& Images16)
{
    // Drawings are painted at the list's own width rather than stretched afterwards.
    const int s = Images16.Width();
    const std::map<int, TDraw> own = {
        {kImgDatabase, [](QPainter& p) { Cylinder(p, QColor(90, 150, 210)); }},
        {kImgDatabaseOffline, [](QPainter& p) { Cylinder(p, QColor(160, 160, 170)); }},
        {kImgFolderShared,
         [](QPainter& p) {
             Folder(p, QColor(240, 200, 90));
             Person(p, QColor(70, 120, 200), 4);
         }},
        {kImgServer, Drawings().at("server16")},
        {kImgFolder, [](QPainter& p) { Folder(p, QColor(240, 200, 90)); }},
        {kImgFolderOpen,
         [](QPainter& p) {
             Folder(p, QColor(240, 200, 90));
             p.setBrush(QColor(250, 225, 140));
             // The raised front flap, slanted to the right; its lower edge lies on the folder's
             // bottom at 13.5.
             p.drawPolygon(
                 QPolygonF({QPointF(3, 8.5), QPointF(15.5, 8.5), QPointF(13.5, 13.5), QPointF(1.5, 13.5)}));
         }},
        {kImgFolderLocked,
         [](QPainter& p) {
             Folder(p, QColor(240, 200, 90));
             p.setBrush(QColor(120, 120, 120));
             p.drawRect(QRectF(8.5, 9.5, 6, 5));
             p.setBrush(Qt::NoBrush);
             // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the upper half turn.
             // The box's middle, 9.5, is where the lock's body begins, so the shackle sits on it.
             p.drawArc(QRectF(9.5, 6.5, 4, 6), 0, 180 * 16);
         }},
        {kImgBadIcon,
         [](QPainter& p) {
             p.setBrush(Qt::white);
             p.drawRect(QRectF(2.5, 1.5, 11, 13));
             p.setPen(QPen(QColor(200, 40, 40), 1.5));
             p.drawLine(QPointF(5, 5), QPointF(11, 11));
             p.drawLine(QPointF(11, 5), QPointF(5, 11));
         }},
        {kImgFolderRecycled,
         [](QPainter& p) {
             Folder(p, QColor(200, 200, 200));
             p.setBrush(QColor(60, 150, 60));
             p.drawEllipse(QRectF(8.5, 8.5, 5, 5));
         }},
        {kImgFolderTemplates,
         [](QPainter& p) {
             Folder(p, QColor(240, 200, 90));
             p.setBrush(Qt::white);
             p.drawRect(QRectF(8.5, 7.5, 5, 6));
         }},
    };
    // Emptied first, so that a second call replaces the images instead of appending another 80.
    Images16.Clear();
    // An image's number is its position in the list, so every turn adds exactly one; leaving a
    // number out would shift all later ones. Ten of the numbers 0 to 79 have a drawing.
    for (int i = 0; i < kImages16Count; ++i) {
        const auto it = own.find(i);
        if (it != own.end()) {
            Images16.Add(Draw(s, it->second));
        } else {
            // The blank is cleared explicitly for the same reason as in Draw, and has the same
            // size as the drawn images.
            QPixmap blank(s, s);
            blank.fill(Qt::transparent);
            Images16.Add(blank);
        }
    }
}

} // namespace kastelo
