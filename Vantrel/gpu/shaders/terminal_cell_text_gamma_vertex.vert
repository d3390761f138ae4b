#version 330 core
// A textured cell that also knows the background under it (text blended in gamma space).
layout(location = 0) in vec2 cellPosition;
layout(location = 1) in vec2 cellSize;
layout(location = 2) in vec2 texOrigin;
layout(location = 3) in vec2 texSize;
layout(location = 4) in vec4 cellColor;
layout(location = 5) in vec4 cellBackground;
uniform vec2 viewport;
uniform vec2 origin; // a row drawn from its own buffer: where its top-left corner is
uniform vec2 atlasSize;
out vec2 texCoord;
out vec4 color;
out vec4 background;
const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1),
                                vec2(0, 1));
void main() {
  vec2 corner = corners[gl_VertexID % 6];
  vec2 p = origin + cellPosition + cellSize * corner;
  gl_Position = vec4(p / viewport * 2.0 - 1.0, 0.0, 1.0);
  texCoord = (texOrigin + texSize * corner) / atlasSize;
  color = cellColor;
  background = cellBackground;
}
