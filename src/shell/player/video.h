// The video surface: libmpv renders into this widget through its OpenGL
// render API, only when libmpv asks for a new frame.
#pragma once

#include <QImage>
#include <QOpenGLWidget>
#include <functional>

struct mpv_handle;
struct mpv_render_context;

class TovaliVideo : public QOpenGLWidget {
  Q_OBJECT

 public:
  explicit TovaliVideo(QWidget* parent);
  ~TovaliVideo() override;

  // Hands over the player; the render context is made as soon as the widget
  // has an OpenGL context. A null player frees the render context, which
  // must happen before the player's handle is destroyed.
  void setPlayer(mpv_handle* player);
  // The current frame, top row first, or a null image when there is none.
  QImage copyFrame();
  // Whether libmpv can draw here: the render context exists.
  bool hasRenderer() const { return renderer_ != nullptr; }

  std::function<void(QKeyEvent*)> keyHandler;
  std::function<void()> fullscreenHandler;
  std::function<void(const QString&)> errorHandler;

 protected:
  void initializeGL() override;
  void paintGL() override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void prepare();
  void release();
  void render(bool waitForDisplayTime);

  mpv_handle* player_ = nullptr;
  mpv_render_context* renderer_ = nullptr;
  bool capturing_ = false;  // a screenshot is being read back
};
