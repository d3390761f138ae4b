#version 330 core
// One vertex of a free quad (cursor glyphs): pixel position, y up from the bottom edge.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texPixel;
layout(location = 2) in vec4 vertexColor;
uniform vec2 viewport;
uniform vec2 atlasSize;
out vec2 texCoord;
out vec4 color;
void main() {
  gl_Position = vec4(position / viewport * 2.0 - 1.0, 0.0, 1.0);
  texCoord = texPixel / atlasSize;
  color = vertexColor;
}
