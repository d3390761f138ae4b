#version 330 core
// One vertex of a flat-coloured rectangle (cursor shapes).
layout(location = 0) in vec2 position;
layout(location = 2) in vec4 vertexColor;
uniform vec2 viewport;
out vec4 color;
void main() {
  gl_Position = vec4(position / viewport * 2.0 - 1.0, 0.0, 1.0);
  color = vertexColor;
}
