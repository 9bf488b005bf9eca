#pragma once
#include <QObject>
#include <QPixmap>
#include <vector>

namespace kastelo::vcl
{

// A list of same-sized images owned by a form or data module (toolbar and tree icons).
class TImageList : public QObject
{
    Q_OBJECT
public:
    explicit TImageList(QObject* owner = nullptr, int width = 16, int height = 16)
        : QObject(owner), width_(width), height_(height)
    {
    }

    int Width() const { return width_; }
    int Height() const { return height_; }
    // Changing the size drops the images, as the platform's list does.
    void SetSize(int width, int height)
    {
        width_ = width;
        height_ = height;
        images_.clear();
    }
    // A list that shares its images with another is never rebuilt.
    bool ShareImages() const { return shareImages_; }
    void SetShareImages(bool share) { shareImages_ = share; }

    int Count() const { return static_cast<int>(images_.size()); }
    const QPixmap& Image(int index) const { return images_.at(static_cast<size_t>(index)); }
    // Adds an image drawn at the list's size; returns its index.
    int Add(const QPixmap& image)
    {
        images_.push_back(
            image.size() == QSize(width_, height_)
                ? image
                : image.scaled(width_, height_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        return Count() - 1;
    }
    void Clear() { images_.clear(); }
    void Delete(int index) { images_.erase(images_.begin() + index); }
    // Drops every image from index Count on.
    void Truncate(int count)
    {
        if (count < Count()) images_.resize(static_cast<size_t>(count));
    }

private:
    int width_;
    int height_;
    bool shareImages_ = false;
    std::vector<QPixmap> images_;
};

} // namespace kastelo::vcl
