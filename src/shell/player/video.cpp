#include "shell/player/video.h"

#include <dlfcn.h>
#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QKeyEvent>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace {

void* lookup(void*, const char* name) { return dlsym(RTLD_DEFAULT, name); }

// libmpv calls this on its own threads; it only asks the GUI thread to paint.
void renderUpdate(void* context) {
  auto* view = static_cast<TovaliVideo*>(context);
  QMetaObject::invokeMethod(view, [view] { view->update(); }, Qt::QueuedConnection);
}

}  // namespace

TovaliVideo::TovaliVideo(QWidget* parent) : QOpenGLWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
}

TovaliVideo::~TovaliVideo() { release(); }

void TovaliVideo::setPlayer(mpv_handle* player) {
  if (player == player_) return;
  release();
  player_ = player;
  if (!player_ || !context()) return;
  makeCurrent();
  prepare();
  doneCurrent();
}

void TovaliVideo::release() {
  if (!renderer_) return;
  // The render context must go while its OpenGL context still exists.
  makeCurrent();
  mpv_render_context_free(renderer_);
  renderer_ = nullptr;
  doneCurrent();
}

void TovaliVideo::initializeGL() { prepare(); }

void TovaliVideo::prepare() {
  if (!player_ || renderer_) return;
  mpv_opengl_init_params init{lookup, nullptr};
  char api[] = MPV_RENDER_API_TYPE_OPENGL;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, api},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  int result = mpv_render_context_create(&renderer_, player_, params);
  if (result < 0) {
    renderer_ = nullptr;
    if (errorHandler) errorHandler(QString("Video initialization: %1").arg(mpv_error_string(result)));
    return;
  }
  mpv_render_context_set_update_callback(renderer_, renderUpdate, this);
}

void TovaliVideo::render(bool waitForDisplayTime) {
  qreal ratio = devicePixelRatioF();
  mpv_opengl_fbo target{static_cast<int>(defaultFramebufferObject()), int(width() * ratio), int(height() * ratio), 0};
  int flip = 1;
  int block = waitForDisplayTime ? 1 : 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &target},
      {MPV_RENDER_PARAM_FLIP_Y, &flip},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_context_render(renderer_, params);
}

void TovaliVideo::paintGL() {
  if (!renderer_) {
    QOpenGLFunctions* gl = context()->functions();
    gl->glClearColor(0.045f, 0.052f, 0.063f, 1.0f);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  render(!capturing_);
  if (!capturing_) mpv_render_context_report_swap(renderer_);
}

QImage TovaliVideo::copyFrame() {
  if (!renderer_ || width() < 1 || height() < 1) return {};
  // Grabbing renders once more into the widget's framebuffer and reads it
  // back top row first; the frame is taken without waiting for its display time.
  capturing_ = true;
  QImage frame = grabFramebuffer();
  capturing_ = false;
  return frame;
}

void TovaliVideo::keyPressEvent(QKeyEvent* event) {
  if (keyHandler) keyHandler(event);
}

void TovaliVideo::mousePressEvent(QMouseEvent* event) {
  setFocus();
  QOpenGLWidget::mousePressEvent(event);
}

void TovaliVideo::mouseDoubleClickEvent(QMouseEvent*) {
  if (fullscreenHandler) fullscreenHandler();
}
