#version 330 core
// One coloured cell record per instance (backgrounds), expanded by the vertex id.
layout(location = 0) in vec2 cellPosition;
layout(location = 1) in vec2 cellSize;
layout(location = 4) in vec4 cellColor;
uniform vec2 viewport;
uniform vec2 origin; // a row drawn from its own buffer: where its top-left corner is
out vec4 color;
const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1),
                                vec2(0, 1));
void main() {
  vec2 p = origin + cellPosition + cellSize * corners[gl_VertexID % 6];
  gl_Position = vec4(p / viewport * 2.0 - 1.0, 0.0, 1.0);
  color = cellColor;
}
